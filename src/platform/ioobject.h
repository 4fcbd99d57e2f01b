// What the files module shares with the drives module, whose volume handles
// it reads and writes, and with the client-path opener: the object behind
// ReadFile, WriteFile and FlushFileBuffers, the file access rights,
// CreateFileA's dispositions and handles on descriptors opened elsewhere.
// Kept apart from files.h so that the drives module, which the files module
// asks for quotas and volume opens, needs nothing of the files module back.
#pragma once

#include <string>

#include "platform/handle.h"
#include "platform/nttypes.h"

constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Anything ReadFile, WriteFile and FlushFileBuffers work on besides pipes,
// which they hand to the pipes module. An OVERLAPPED, where given, carries
// the position; the call completes before it returns.
class IoObject : public KernelObject {
  public:
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) = 0;
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) = 0;
    virtual BOOL Flush() = 0;
};

// A file handle on a descriptor of a regular file that another module of the
// layer opened (a client's path, opened as the client): it reads, writes,
// moves its pointer and copies as CreateFileA's handles do, without share
// modes or a drive quota, and closes the descriptor with the handle.
HANDLE RegisterFileDescriptor(int fd, bool can_read, bool can_write, const std::string& path);
