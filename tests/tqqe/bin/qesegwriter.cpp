// Test helper: a second process that stores `count` distinct segments in
// the database the settings of TESSARD_HOME name, each in its own
// transaction, and prints each id with the seed it was made from.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tqmisc/settings.h"
#include "tqqe/qeprocess.h"
#include "tqqe/qeupdate.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int seed = std::atoi(argv[1]), count = std::atoi(argv[2]);
    OpenServiceInstance("TessardTest");
    if (qeConnect(nullptr, nullptr, TRUE) != 0) return 3;
    for (int i = 0; i < count; ++i) {
        std::vector<BYTE> bytes(100);
        for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<BYTE>(seed * 31 + i + b);
        DWORD id = 0;
        DWORD status = qeCatch([&]() -> DWORD {
            QeConnectionGuard conn(2);
            id = qePutSegment(bytes.data(), static_cast<DWORD>(bytes.size()), conn[0], conn[1]);
            conn.Commit();
            return 0;
        });
        if (status != 0) return 4;
        std::printf("%lu %d %d\n", static_cast<unsigned long>(id), seed, i);
    }
    qeDisconnect();
    delete qeProcess;
    return 0;
}
