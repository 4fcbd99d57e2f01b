// For jukebox tests: a fresh home with the emulated drives installed, the
// changer driver served in this process (changer_host.h), the reports read
// back from the trace, a registry key per jukebox, and a small compartment
// that creates and attaches the optical drives listed under a jukebox's key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "changer_host.h"
#include "hss/device.h"
#include "hss/jukebox.h"
#include "platform/drives.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jukedrive.h"
#include "platform/registry.h"
#include "support/jukebox_drives.h"
#include "support/test_home.h"
#include "tqmisc/settings.h"
#include "volset_reports.h"

constexpr char kJukeboxKeyPath[] =
    "SYSTEM\\CurrentControlSet\\Services\\Tessard\\HSM\\Compartments\\Optical\\";

// The drives listed under a jukebox's key, made and attached.
using FakeCompartment = KeyDrivesCompartment;

// Jukebox's fields, for cases that set up a handle or a sizing of their own.
class OpenJukebox : public Jukebox {
  public:
    using Jukebox::canExchange_;
    using Jukebox::changerDelay_;
    using Jukebox::changerHandle_;
    using Jukebox::driveCount_;
    using Jukebox::firstDrive_;
    using Jukebox::firstMailslot_;
    using Jukebox::firstSlot_;
    using Jukebox::Jukebox;
    using Jukebox::retryWindow_;
    using Jukebox::slotCount_;
    using Jukebox::targetId_;
    using Jukebox::transportElement_;
};

class JukeboxFixture : public HomeTest {
  protected:
    void SetUp() override {
        reports_ = std::make_unique<ReportCapture>(home_);
        InstallEmulatedDrives();
        SetCompartmentServices(&compartment_);
    }
    void TearDown() override {
        SetCompartmentServices(nullptr);
        host_.Stop();
        SetDriveProvider(nullptr);
        SetDeviceOpener(nullptr);
    }

    // The jukebox's registry key with these text values (and the usual
    // ChangerName and Address unless given).
    HKEY Key(const std::string& name, std::vector<std::pair<std::string, std::string>> texts,
             bool usual = true) {
        HKEY key;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kJukeboxKeyPath + name).c_str(), 0, nullptr,
                                  0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (usual) {
            texts.insert(texts.begin(), {"Address", "0,1"});
            texts.insert(texts.begin(), {"ChangerName", "\\\\.\\Changer0"});
        }
        for (const auto& [value, text] : texts) SetText(key, value.c_str(), text);
        return key;
    }

  public:
    static void SetText(HKEY key, const char* name, const std::string& text) {
        EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    }

  protected:
    static void SetNumber(HKEY key, const char* name, DWORD n) {
        EXPECT_EQ(
            RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n),
            ERROR_SUCCESS);
    }
    // A drive value under the jukebox key: "-" folder and this address.
    static void AddDrive(HKEY key, const char* name, const char* address) {
        HKEY drives;
        ASSERT_EQ(RegCreateKeyExA(key, "Drives", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drives,
                                  nullptr),
                  ERROR_SUCCESS);
        std::string multi = std::string("-") + '\0' + address + '\0' + '\0';
        ASSERT_EQ(RegSetValueExA(drives, name, 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(multi.data()),
                                 static_cast<DWORD>(multi.size())),
                  ERROR_SUCCESS);
        RegCloseKey(drives);
    }

    // Whether a traced report starts with this text.
    bool Reported(const std::string& start) const {
        for (const std::string& t : reports_->Texts())
            if (t.rfind(start, 0) == 0) return true;
        return false;
    }
    int CountStarting(const std::string& start) const {
        int n = 0;
        for (const std::string& t : reports_->Texts()) n += t.rfind(start, 0) == 0;
        return n;
    }
    std::string AllReports() const {
        std::string all;
        for (const std::string& t : reports_->Texts()) all += t + "\n";
        return all;
    }

    std::unique_ptr<ReportCapture> reports_;
    FakeCompartment compartment_;
    ChangerHost host_;
};
