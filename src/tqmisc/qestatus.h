// The query engine's statuses (13313 and up): each one's name, number and
// string-table text, said once. Code everywhere uses the names; the string
// table of tqerror.cpp is built from this list.
#pragma once

#include "tqmisc/status.h"

// QE_STATUSES takes the name of another macro, S, and applies it once to each row as S(name,
// number, text), so one list can serve for declarations and for table entries alike. The numbers
// run without a gap from 13313 to 13327. Nothing separates the rows, so S must bring its own
// punctuation, and each row but the last needs its trailing backslash or the list ends early.
// Neighbouring literals join with nothing between them, which is why a split text keeps the blank
// at the end of its first piece, as in "user is " before "not member".
#define QE_STATUSES(S)                                                                         \
    S(QE_INVALID_INPUT, 13313, "Invalid Input to Search Query")                                \
    S(QE_TOO_MANY_IMMIGRANTS, 13314, "Internal Error: Too many Immigrants")                    \
    S(QE_SEARCH_ALL_REFUSED, 13315,                                                            \
      "The attempt to search all folders was not allowed: user is "                            \
      "not member of SearchAllGroup")                                                          \
    S(QE_TOO_MANY_CRITERIA, 13316, "The Criteria Specification has more than 4 rows")          \
    S(QE_ONE_CRITERIA_ROW, 13317, "The Criteria Specification may not have one row")           \
    S(QE_DUPLICATE_NAME, 13318, "Duplicate entry name.")                                       \
    S(QE_UNNAMED_FOLDER, 13319, "You cannot create an unnamed Personal Folder")                \
    S(QE_TOO_COMPLEX, 13320,                                                                   \
      "The search is too complex.\n\nYou can simplify the search by using "                    \
      "fewer keywords or user-defined fields.")                                                \
    S(QE_TIMED_OUT, 13321, "The search took too long. You may wish to try again later")        \
    S(QE_DATABASE_FULL, 13322, "The Tessard Server's database is full")                        \
    S(QE_DATABASE_INCONSISTENT, 13323,                                                         \
      "Internal Error: The Tessard Server's database may be "                                  \
      "inconsistant")                                                                          \
    S(QE_NO_BEGIN, 13324, "Internal Error: ROLLBACK without a BEGIN TRANSACTION")              \
    S(QE_SEGMENT_NOT_FOUND, 13325, "The security descriptor for this document was not found.") \
    S(QE_SEGMENT_SIZE, 13326, "The security descriptor size was invalid.")                     \
    S(QE_LOGIN_FAILED, 13327,                                                                  \
      "The Tessard Server's database could not be opened.\n\rThe login "                       \
      "id or password may be incorrect")

// Applies TQ_DECLARE_STATUS to each row wherever this header is included, so what that macro
// yields must be allowed to appear in several source files of one program.
QE_STATUSES(TQ_DECLARE_STATUS)
