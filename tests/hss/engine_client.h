// A client of the migration engine in tests and their helper programs:
// documents saved and rewritten through their migrants from the one object
// cache, with the writer flag a client's save holds.
#pragma once

#include <cstdint>
#include <string>

#include "hss/comptroller.h"
#include "hss/hssinit.h"
#include "hss/migrant.h"
#include "hss/migrator.h"
#include "hss/ocache.h"
#include "platform/files.h"
#include "tqmisc/uuid.h"
#include "tqqe/cprop.h"

// The engine's parts installed as the server installs them, then the
// storage manager brought up to every level: 0 or hssInit's failure.
inline LONG EngineStartUp() {
    InstallMigrationEngine();
    InstallComptroller();
    return hssInit(HSS_LEVEL_ALL);
}

// A document held from the object cache for the scope.
struct EngineHeld {
    Migrant* m = nullptr;
    explicit EngineHeld(const Uuid& id)
        : m(static_cast<Migrant*>(GetObjectCache()->Acquire(id, OCACHE_MIGRANT))) {}
    ~EngineHeld() {
        if (m) GetObjectCache()->Return(m);
    }
    EngineHeld(const EngineHeld&) = delete;
    EngineHeld& operator=(const EngineHeld&) = delete;
    Migrant* operator->() const { return m; }
};

inline Uuid EngineDocumentId(DWORD n) {
    Uuid id;
    TextToUuid(id, "7e7e0000-0000-4000-8000-000000000000");
    id.bytes[12] = static_cast<BYTE>(n >> 24);
    id.bytes[13] = static_cast<BYTE>(n >> 16);
    id.bytes[14] = static_cast<BYTE>(n >> 8);
    id.bytes[15] = static_cast<BYTE>(n);
    return id;
}
inline std::string EngineContent(DWORD n, size_t bytes, int version = 0) {
    std::string s(bytes, '\0');
    uint32_t x = n * 2654435761u + static_cast<uint32_t>(version) * 40503u + 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline CProp EngineSheet(const Uuid& id) {
    CProp sheet;
    sheet.SetUniqueID(id);
    sheet.SetDocumentName("Letter");
    sheet.SetClass(1);
    sheet.SetAccount("Default");
    return sheet;
}

inline LONG EnginePutStream(Migrant* m, const char* name, DWORD mode, const std::string& bytes) {
    FILETIME t{};
    std::string path;
    if (LONG s = m->OpenStream(name, mode, &t, &path, 0)) return s;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LONG s = 0;
    if (h == INVALID_HANDLE_VALUE) {
        s = static_cast<LONG>(GetLastError());
    } else {
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
            s = static_cast<LONG>(GetLastError());
        CloseHandle(h);
    }
    const LONG closed = m->CloseStream(name, mode, &t, 0);
    return s != 0 ? s : closed;
}

// A client's save of a new document (create) or a rewrite (write).
inline LONG EngineStore(const Uuid& id, const std::string& img, bool rewrite = false) {
    EngineHeld m(id);
    if (!m.m) return HSM_ERROR_NO_MEMORY;
    CProp sheet = EngineSheet(id);
    LONG s = m->Initialize(&sheet, TRUE);
    if (s != 0 && s != HSM_ERROR_NOT_STORED) return s;
    const DWORD intent = rewrite ? IntentWrite : IntentCreate;
    const DWORD mode = rewrite ? STREAM_MODE_WRITE : STREAM_MODE_CREATE;
    // The writer flag, as a client's save holds it: clearing it
    // schedules the level's Clean.
    if ((s = m->SetWriting(1))) return s;
    FILETIME token{};
    if ((s = m->Begin(intent, &token, nullptr, MIGRANT_CLIENT_WAIT_MS)) == 0) {
        s = EnginePutStream(m.m, "IMG", mode, img);
        if (s == 0) s = EnginePutStream(m.m, "BVK", mode, "BVK of " + std::to_string(img.size()));
        if (s == 0) s = m->ModifyPropSheet(sheet);
        if (s != 0)
            m->Abort(intent, &token, nullptr, TRUE);
        else
            s = m->Commit(intent, &token, nullptr);
    }
    const LONG cleared = m->SetWriting(0);
    return s != 0 ? s : cleared;
}
