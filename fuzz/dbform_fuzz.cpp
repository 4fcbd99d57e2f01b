// Feeds statement texts to the reader of prepared-statement forms, as the
// engine's statements reach it with values a client sent. No input may
// crash it; a form holds one placeholder per value, never more text than
// the statement and its placeholders need.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/dblib_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (DbDialect dialect : {DbDialect::Sqlite, DbDialect::Postgres}) {
        const DbStatementForm form = DbFormOf(text, dialect);
        if (!form.cacheable) {
            if (!form.shape.empty() || !form.values.empty()) std::abort();
            continue;
        }
        // A placeholder is at most "$" and ten digits; every value took at
        // least one character of the text.
        if (form.values.size() > text.size() ||
            form.shape.size() > text.size() + 11 * form.values.size())
            std::abort();
        for (const DbValue& v : form.values)
            if (v.kind != DbValue::Text && v.kind != DbValue::Blob && v.kind != DbValue::Integer)
                std::abort();
    }
    return 0;
}
