// Debian's tgtd as an outside iSCSI target for peer tests: started on
// 127.0.0.1:3260 with a management socket of this process's own (so runs in
// other network namespaces never meet it), driven with tgtadm, ended with
// SIGKILL (it keeps its state in memory and ignores SIGTERM). Tests that use
// it bind port 3260: they carry `// ctest-lock: port3260`.
#pragma once

#include <string>
#include <vector>

#include "support/program_runner.h"

class TgtdPeer {
  public:
    // Whether tgtd and tgtadm are installed.
    static bool Installed();

    explicit TgtdPeer(std::string log) : log_(std::move(log)) {}
    ~TgtdPeer() { Kill(); }
    TgtdPeer(const TgtdPeer&) = delete;
    TgtdPeer& operator=(const TgtdPeer&) = delete;

    // Starts tgtd and makes target 1 with this name, open to every
    // initiator; false (the log says why) when it would not come up.
    bool Start(const std::string& target);
    void Kill();
    // Stops tgtd where it is (SIGSTOP): its sockets stay open and answer
    // nothing, a target that has vanished from the network; and lets it go on.
    void Freeze();
    void Thaw();
    // tgtadm --lld iscsi with these arguments; its exit status.
    int Admin(const std::vector<std::string>& args);
    // A logical unit of target 1.
    int AddUnit(int lun, const std::vector<std::string>& options);
    // The target's URL for a LUN.
    std::string Url(const std::string& target, int lun) const;
    // A jukebox on target 1: a changer (LUN 1, backed by a file in folder)
    // with a transport at 1, slots 10 to 17, a mailslot at 100 and drives at
    // 500 and 501 (LUNs 2 and 3), CART0001 (two sides) in slot 10 and
    // CART0002 (one side) in slot 12, each with a small blank disc image in
    // folder to load. False when tgtadm refused a step (the log says which).
    bool AddJukebox(const std::string& folder);
    const std::string& log() const { return log_; }

  private:
    std::string log_;
    std::string control_port_;
    ChildProcess tgtd_;
};

// Runs an outside tool with its output appended to the log; its exit status.
int RunTool(const std::vector<std::string>& argv, const std::string& log);

// Starts the changer host on an iSCSI changer, its errors in the log; once
// it says it serves CHANGER0, else not started (it is ended then).
ChildProcess StartChangerHost(const std::string& changerProgram, const std::string& url,
                              const std::string& log);
// Ends the host as a console's close would; its exit status.
int StopChangerHost(ChildProcess& host);
