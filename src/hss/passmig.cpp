// The migrating step of a passport: a copy's deletion, or its streams
// copied to the destination copy in two copy transactions, one stream file
// at a time (the stream copy).
#include <string>

#include "hss/migrant.h"
#include "hss/passport.h"
#include "hss/volset.h"
#include "hss/volume.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "tqmisc/convert.h"
#include "tqmisc/hssreport.h"
#include "tqmisc/settings.h"
#include "tqmisc/tqstats.h"
#include "tqqe/qetable.h"

namespace {
constexpr const char* MODULE = "passmig";

[[noreturn]] void Fatal(LONG status, const char* text, unsigned line) {
    HssFatal(status, text, MODULE, line);
}

// A macro rather than a function, so that __LINE__ gives the line of the failing step; Fatal takes
// the line as an argument for the same reason.
#define REPORT(status, flags, ...) \
    ErrorPrintf(ErrorThreadRecord(), (status), (flags), 0, MODULE, __LINE__, __VA_ARGS__)

// The result is local wall-clock time, not UTC, because SystemTimeToFileTime applies no zone
// shift: at 14:00 in a zone two hours ahead of UTC it reads 14:00, not 12:00.
FILETIME Now() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    FILETIME now;
    if (!SystemTimeToFileTime(&local, &now))
        Fatal(static_cast<LONG>(GetLastError()), "NT Error", __LINE__);
    return now;
}

}  // namespace

// A delete is handed to the migrant and ends there. A fault or clean opens the document, runs
// MigrateSteps under the passport's lock, undoes what the returned flags say was begun, then
// unlocks and closes in the reverse order.
LONG Passport::Migrate() {
    if (TraceOn(PASSPORT_TRACE)) HssTrace(0, "Passport Migrating", MODULE, __LINE__);
    if (currentFunction_ == MIGRATE_DELETE) {
        ++HsmStatistics.HsmDeletes;
        LONG status = migrant_->DeleteCopy(copy_);
        if (status != 0) REPORT(status, ERR_ALL, "FuncDelete Deletion");
        return status;
    }
    DWORD openIntent, sourceIntent, destinationIntent;
    if (currentFunction_ == MIGRATE_FAULT) {
        ++HsmStatistics.HsmFaults;
        // A fault holds the document exclusively while its data is brought in; a clean opens it
        // with a shared intent, so readers can go on meanwhile.
        openIntent = IntentWrite;
        sourceIntent = IntentRead;
        // With the Delete behind it the new copy holds the only current data.
        destinationIntent = IsPending(MIGRATE_DELETE) ? IntentCreate : IntentCreateClean;
    } else {
        ++HsmStatistics.HsmCleans;
        openIntent = IntentRead;
        sourceIntent = IntentClean;
        destinationIntent = IntentCreate;
    }
    // A zero token makes Open fill in the document's current time instead of comparing, so the
    // migration is not refused for a changed document.
    FILETIME token = {0, 0};
    if (LONG status = migrant_->Open(openIntent, &token, MIGRANT_CLIENT_WAIT_MS)) {
        REPORT(status, ERR_ALL, "Opening migrating document");
        return status;
    }
    // These record how far MigrateSteps came. Each is set only after its step succeeded, so the
    // undo below never aborts a transaction that did not begin.
    bool sourceBegun = false, destinationBegun = false, created = false;
    Immigrant* destination = nullptr;
    // Taken after Open, which can wait for other transactions, so the passport is not locked
    // during that wait. cancelled_ is read once here, before the first step.
    Lock();
    LONG status = cancelled_ ? HSM_ERROR_ABORTED
                             : MigrateSteps(sourceIntent, destinationIntent, &sourceBegun,
                                            &destinationBegun, &destination, &created);
    if (status != 0) {
        if (status != HSM_ERROR_ABORTED) REPORT(status, ERR_ALL, "Migration Error");
        if (sourceBegun) copy_->Abort(sourceIntent);
        if (destinationBegun) {
            // MigrateSteps hands out the destination before it begins the transaction on it, so a
            // begun transaction without a destination is a broken invariant.
            if (!destination) Fatal(HSM_ERROR_ASSERT_FAILED, "no dest img to abort", __LINE__);
            destination->Abort(destinationIntent);
        }
        // Only a copy this migration made goes; one that was there stays,
        // its transaction undone.
        if (destination && created) {
            // Removal follows the abort, as the transaction must end while the copy still exists.
            // Resetting the short name keeps a later attempt from looking for the removed copy.
            migrant_->RemoveImmigrant(destination);
            destinationShortName_ = PASSPORT_NO_SHORT_NAME;
        }
    }
    Unlock();
    // A failed close replaces the status of the steps, so a migration whose copies were both
    // committed can still return an error.
    if (LONG closed = migrant_->Close(openIntent, &token)) {
        REPORT(closed, ERR_ALL, "Closing migrating document");
        status = closed;
    }
    return status;
}

// Finds or creates the destination, begins both transactions, copies the streams, commits both
// sides and then post-commits both. Up to the post-commits the first failure returns at once and
// leaves the undo to Migrate, which reads the output flags.
LONG Passport::MigrateSteps(DWORD sourceIntent, DWORD destinationIntent, bool* sourceBegun,
                            bool* destinationBegun, Immigrant** destinationOut, bool* created) {
    Immigrant* destination = nullptr;
    if (destinationShortName_ != PASSPORT_NO_SHORT_NAME)
        destination = migrant_->FindImmigrant(static_cast<DWORD>(destinationShortName_),
                                              destinationVolume_, FALSE);
    // A pending delete alone does not stop the migration; it is fatal only when the passport of
    // that copy also has a clean or fault still to do.
    if (destination && destination->IsDeletePending()) {
        auto* other = static_cast<Passport*>(destination->PassportIfAny());
        if (other && (other->IsPending(MIGRATE_CLEAN) || other->IsPending(MIGRATE_FAULT)))
            Fatal(HSM_ERROR_MIGRATION_FAILED, "Potential document corruption prevented", __LINE__);
    }
    if (destination) {
        destinationIntent = IntentWrite;
    } else {
        if (LONG s = migrant_->CreateImmigrant(&destination, destinationVolume_,
                                               IMMIGRANT_NEW_SHORT_NAME)) {
            REPORT(s, ERR_ALL, "migrating: create immigrant");
            return s;
        }
        *created = true;
        // Kept in the passport so that a later attempt finds this copy instead of making another.
        destinationShortName_ = static_cast<LONG>(destination->GetShortName());
    }
    *destinationOut = destination;
    if (TraceOn(PASSPORT_TRACE))
        ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__,
                    "Migrating %s.* on volume %s level %d \n\t to %s.* on volume %s level %d",
                    copy_->GetBaseName(), sourceVolume_->GetName(), sourceLevel_,
                    destination->GetBaseName(), destinationVolume_->GetName(), destinationLevel_);
    if (LONG s = copy_->Begin(sourceIntent)) {
        REPORT(s, ERR_ALL, "Begin source transaction");
        return s;
    }
    *sourceBegun = true;
    if (LONG s = destination->Begin(destinationIntent)) {
        REPORT(s, ERR_ALL, "Begin destination transaction");
        return s;
    }
    *destinationBegun = true;
    WORD count = 0;
    if (LONG s = copy_->FindAll(FALSE, &count)) {
        REPORT(s, ERR_ALL, "Finding all streams");
        return s;
    }
    // The first failing stream ends the loop. A copy with no streams goes straight on to the
    // commits.
    for (WORD i = 0; i < count; ++i) {
        if (LONG s = CopyStream(destination, i, STREAM_MODE_READ)) {
            if (TraceOn(PASSPORT_TRACE)) REPORT(s, ERR_TRACE, "Migrating Stream");
            return s;
        }
    }
    FILETIME sourceTla, sourceTlm, destinationTla, destinationTlm;
    // Both commits come before either post-commit, because until then both flags are still set and
    // a failure on either side lets Migrate abort both.
    if (LONG s = copy_->Commit(sourceIntent, &sourceTla, &sourceTlm)) {
        REPORT(s, ERR_ALL, "Source pre-commit");
        return s;
    }
    if (LONG s = destination->Commit(destinationIntent, &destinationTla, &destinationTlm)) {
        REPORT(s, ERR_ALL, "Destination pre-commit");
        return s;
    }
    // Replaces the access time the commit gave with the present one; the modification time passes
    // through unchanged.
    destinationTla = Now();
    // From here each side is the copy's to finish: a post-commit that fails
    // keeps its slot and row changes for the copy's next flush, so neither
    // is aborted, and the destination stays.
    *sourceBegun = false;
    // A failure here does not skip the destination's post-commit, and the first error is the one
    // returned: source 5 and destination 7 give 5, source 0 and destination 7 give 7.
    LONG s = copy_->PostCommit(sourceIntent, sourceTla, sourceTlm);
    if (s != 0) REPORT(s, ERR_ALL, "Source post-commit");
    *destinationBegun = false;
    *created = false;
    if (LONG d = destination->PostCommit(destinationIntent, destinationTla, destinationTlm)) {
        REPORT(d, ERR_ALL, "Destination post-commit");
        if (s == 0) s = d;
    }
    return s;
}

// Returns before the source is open need no cleanup; from there on failures only set the status,
// so that the closes at the end are reached.
LONG Passport::CopyStream(Immigrant* destination, WORD index, DWORD sourceMode) {
    char name[STREAM_NAME_BYTES];
    if (LONG s = copy_->GetStreamName(index, name)) return s;
    WORD slot = 0;
    if (LONG s = destination->FindStream(name, TRUE, &slot)) return s;
    FILETIME sourceTime = {0, 0};
    std::string sourcePath;
    if (LONG s = copy_->OpenStream(name, sourceMode, &sourceTime, &sourcePath)) return s;
    LONG status = 0;
    FILETIME destinationTime = {0, 0};
    std::string destinationPath;
    DWORD destinationMode = STREAM_MODE_READ;
    // A trial open, to learn the time of a stream already at the destination. Its failure is no
    // error: the stream is then created.
    bool opened =
        destination->OpenStream(name, STREAM_MODE_READ, &destinationTime, &destinationPath) == 0;
    // An equal or newer destination is kept, so a repeated migration copies only what is absent or
    // older: with a source time of 100, a destination of 100 or 120 is skipped and one of 90 is
    // copied.
    const bool current = opened && FileTimeToQuad(destinationTime) >= FileTimeToQuad(sourceTime);
    if (!current) {
        // The read open must end before the same stream is opened for creation. destinationMode
        // follows the change so that the last close names the mode really in use.
        if (opened) destination->CloseStream(name, STREAM_MODE_READ, nullptr);
        destinationMode = STREAM_MODE_CREATE;
        destinationTime = {0, 0};
        status =
            destination->OpenStream(name, STREAM_MODE_CREATE, &destinationTime, &destinationPath);
        opened = status == 0;
    }
    if (status == 0 && !current) {
        if (TraceOn(PASSPORT_TRACE_COPY))
            ErrorPrintf(ErrorThreadRecord(), 0, ERR_TRACE, 0, MODULE, __LINE__, "Copying %s to %s",
                        sourcePath.c_str(), destinationPath.c_str());
        // FALSE lets the copy overwrite a file already at the path. The error code is saved first,
        // since reporting could change it.
        if (!CopyFileA(sourcePath.c_str(), destinationPath.c_str(), FALSE)) {
            const LONG error = static_cast<LONG>(GetLastError());
            REPORT(error, ERR_TRACE, "NT Error");
            status = destinationVolume_->StopUse(error);
        } else if (Settings::Debug::TLMCrash.GetBool()) {
            // CopyFileA carries the last write time over, so the two files should agree. This
            // debug check only traces a difference and leaves the status at 0; when either file is
            // not found, nothing is compared.
            WIN32_FIND_DATAA from, to;
            HANDLE a = FindFirstFileA(sourcePath.c_str(), &from);
            HANDLE b = FindFirstFileA(destinationPath.c_str(), &to);
            if (a != INVALID_HANDLE_VALUE) FindClose(a);
            if (b != INVALID_HANDLE_VALUE) FindClose(b);
            if (a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE &&
                CompareFileTime(&from.ftLastWriteTime, &to.ftLastWriteTime) != 0) {
                char was[24], now[24];
                qeFileTimeToDisplay(from.ftLastWriteTime, was);
                qeFileTimeToDisplay(to.ftLastWriteTime, now);
                ErrorPrintf(ErrorThreadRecord(), HSM_ERROR_TIMES_INCONSISTENT, ERR_TRACE, 1, MODULE,
                            __LINE__, "srcTLM(%s) != destTLM(%s) at NT_copy", was, now);
            }
        }
    }
    // The source is open on every path that gets here. The destination is closed only when one of
    // its two opens still stands.
    copy_->CloseStream(name, sourceMode, nullptr);
    if (opened) destination->CloseStream(name, destinationMode, nullptr);
    return status;
}
