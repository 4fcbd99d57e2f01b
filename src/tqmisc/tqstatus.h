// The server and client statuses (12289 and up): each one's name, number and
// string-table text, said once. Code everywhere uses the names; the string
// table of tqerror.cpp is built from this list. A status without a text of
// its own (nullptr) is reported in the number form.
#pragma once

#include "tqmisc/status.h"

// S is the name of a macro taking a status name, its number and its text or nullptr. The rows have
// no separator between them, so S must supply its own comma or semicolon. Every row but the last
// needs the closing backslash, and notes between rows must be block comments, since a line comment
// would swallow the rows joined after it. Long texts are split into adjacent literals, which still
// count as one argument. The numbers rise but have gaps, such as 12323 to 12326 and 12345 to
// 12352, so a status cannot be found by using its number as an index.
#define TQ_STATUSES(S)                                                                          \
    S(TQ_ERROR_NO_MEMORY, 12289, "Server has run out of memory.")                               \
    S(TQ_ERROR_SERVER_NAME, 12290, "Tessard server name invalid or unspecified.")               \
    S(TQ_ERROR_NO_DOCUMENT, 12291, "No document specified.")                                    \
    S(TQ_ERROR_INVALID_ARGUMENT, 12292, "Invalid input argument.")                              \
    S(TQ_ERROR_DOCUMENT_NOT_FOUND, 12293, "Document not found.")                                \
    S(TQ_ERROR_CLIENT_ENDED, 12294,                                                             \
      "Client has terminated with documents open. Server will "                                 \
      "close documents without commits.")                                                       \
    S(TQ_ERROR_SERVER_DISK_FULL, 12295, "Server disk is full.")                                 \
    S(TQ_ERROR_OPENING_DOCUMENT, 12296, "Error opening document.")                              \
    S(TQ_ERROR_QUERY, 12297, "Error in query.")                                                 \
    S(TQ_ERROR_CLIENT_LOST, 12298, "Tessard Server connection to client has been lost.")        \
    S(TQ_ERROR_DELETE_LOCAL, 12299, "Could not delete local Storage")                           \
    S(TQ_ERROR_NAME_SERVICE, 12300, "Problem running Name Service Locator.")                    \
    S(TQ_ERROR_SERVICE_UNAVAILABLE, 12301, "Tessard service is unavailable.")                   \
    S(TQ_ERROR_SERVER_LOST, 12302, "Client has lost connection to Tessard Server.")             \
    S(TQ_ERROR_CLIENT_NO_MEMORY, 12303, "Client has run out of memory.")                        \
    S(TQ_ERROR_CLIENT_DISK_FULL, 12304, "Client has run out of disk space.")                    \
    S(TQ_ERROR_VERSION_MISMATCH, 12305, "Client software version incompatible with server.")    \
    S(TQ_ERROR_UNAVAILABLE, 12306,                                                              \
      "Tessard server has been paused or stopped and is unavailable.")                          \
    S(TQ_ERROR_NOT_ONLINE, 12307, "Document is not online.")                                    \
    S(TQ_ERROR_TEMP_NOT_SHARED, 12308,                                                          \
      "Warning: the ''TEMP'' directory is not shared. An "                                      \
      "alternate access method will be tried.")                                                 \
    S(TQ_ERROR_ACCESSING_DOCUMENT, 12309, "Error accessing document.")                          \
    S(TQ_ERROR_ZERO_LENGTH_READ, 12310,                                                         \
      "Zero length file read.\n\rMake sure that SHARE.EXE is "                                  \
      "loaded.")                                                                                \
    S(TQ_ERROR_SERVER_BUSY, 12311,                                                              \
      "Tessard server is busy processing another request for this "                             \
      "client.")                                                                                \
    S(TQ_ERROR_NOT_AUTHENTICATED, 12312, "Tessard server could not authenticate this client.")  \
    S(TQ_ERROR_SECURITY_OFF, 12313, "Tessard server security has been turned off.")             \
    S(TQ_ERROR_FOLDER_NOT_FOUND, 12314, "Folder not found.")                                    \
    S(TQ_ERROR_ACCESS_DENIED, 12315, "Access permission denied.")                               \
    S(TQ_ERROR_FOLDER_NOT_EMPTY, 12316, "Folder cannot be deleted (it is not empty).")          \
    S(TQ_ERROR_TOO_MANY_CHILDREN, 12317,                                                        \
      "Cannot complete the operation; too many children "                                       \
      "documents.")                                                                             \
    S(TQ_ERROR_BAD_DOCUMENT_ID, 12318, "The document ID is missing or invalid.")                \
    S(TQ_ERROR_FOLDER_IN_ITSELF, 12319, "A folder cannot contain itself.")                      \
    S(TQ_ERROR_LOCK_SOURCE, 12320, "Unable to Lock the Source Folder or Queue")                 \
    S(TQ_ERROR_LOCK_DESTINATION, 12321, "Unable to Lock the Destination Folder or Queue")       \
    S(TQ_ERROR_NOT_SERVER_MEMBER, 12322,                                                        \
      "Tessard Server connection denied. You must be a member "                                 \
      "of the Tessard Server group.")                                                           \
    S(TQ_ERROR_NOT_ADMINISTRATOR, 12323,                                                        \
      "Access denied.  You must be a member of the Tessard "                                    \
      "Server Administrators group.")                                                           \
    S(TQ_ERROR_BAD_FLAG, 12326, nullptr)                                                        \
    S(TQ_ERROR_PIPE_DATA_WAITING, 12327,                                                        \
      "A named pipe data transfer was terminated with data "                                    \
      "waiting to be read.")                                                                    \
    S(TQ_ERROR_PIPE_NO_DATA, 12328,                                                             \
      "A named pipe data transfer was terminated, and no data data "                            \
      "was received.")                                                                          \
    S(TQ_ERROR_AGENT_NOT_FOUND, 12329, "An agent is not found on Tessard Server.")              \
    S(TQ_ERROR_QUEUE_NOT_LOCKED, 12336, "You do not have the specified Queue entry locked.")    \
    S(TQ_ERROR_QUEUE_EMPTY, 12337, "There are no documents in the Queue")                       \
    S(TQ_ERROR_MOVE_FOLDER_ITSELF, 12338, "Cannot move or copy a folder itself.")               \
    S(TQ_ERROR_MOVE_TO_CHILD, 12339, "Cannot move or copy a folder to one of its children.")    \
    S(TQ_ERROR_BACKUP_VOLUME_NOT_FOUND, 12340, "Backup volume is not found.")                   \
    S(TQ_ERROR_NOT_ENOUGH_DRIVES, 12341, "There is not enough drive in jukebox.")               \
    S(TQ_ERROR_VOLUME_SPACE, 12342, "There is not enough disk space on volume.")                \
    S(TQ_ERROR_BACKUP_DRIVE_NOT_FOUND, 12343, "Backup drive is not found.")                     \
    S(TQ_ERROR_VOLUME_OFFLINE, 12344, "Volume is offline.")                                     \
    S(TQ_ERROR_BACKUP_NOT_MOUNTABLE, 12345, "Backup volume can not be mounted.")                \
    S(TQ_ERROR_BACKUP_VOLSET_NOT_FOUND, 12352, "Backup volset is not found on Tessard Server.") \
    S(TQ_ERROR_BACKUP_DEVICE_NOT_READY, 12353, "Backup device is not ready.")                   \
    S(TQ_ERROR_BELVORANE_MEDIA, 12355, "The media is a Belvorane formatted volume")             \
    S(TQ_ERROR_DESCRIPTOR_NOT_SETTABLE, 12356,                                                  \
      "A security descriptor can not be set for this "                                          \
      "object.")                                                                                \
    /* The service control manager or the service could not be reached. */                      \
    S(TQ_ERROR_SERVICE_CONTROL, 12358, nullptr)                                                 \
    /* Service control asked of a server that runs in a console. */                             \
    S(TQ_ERROR_SERVICE_STOPPED, 12359, nullptr)                                                 \
    S(TQ_ERROR_NOT_INITIALIZED, 12369, "The Tessard Server is not fully initialized")           \
    S(TQ_ERROR_SECURITY_FAILURE, 12416, nullptr)                                                \
    /* The last block of a read by blocks: its count bytes are the end. */                      \
    S(TQ_STATUS_LAST_BLOCK, 12542, nullptr)                                                     \
    /* Reconnect found the client's connection: it holds its old one again. */                  \
    S(TQ_STATUS_RECONNECTED, 12543, nullptr)

// Expands the list once with TQ_DECLARE_STATUS, which must be defined by the time this line is
// reached. The first row becomes TQ_DECLARE_STATUS(TQ_ERROR_NO_MEMORY, 12289, "Server has run out
// of memory."), and the others follow in the same way, so a new status needs only a new row above.
// No semicolon stands here or between the rows, so that macro has to finish each declaration
// itself. TQ_STATUSES stays defined afterwards, which lets a source file that includes this header
// expand the same rows into another form, such as a table of numbers and texts.
TQ_STATUSES(TQ_DECLARE_STATUS)
