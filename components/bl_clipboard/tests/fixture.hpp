#pragma once
// A fresh database with the clipboard tables in a temporary folder, and a picture folder beside it.
#include <gtest/gtest.h>

#include <memory>

#include "bl_clipboard/module.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/db.hpp"
#include "bl_core/sql.hpp"
#include "support/temp_dir.hpp"

namespace bl_clipboard::testing {

inline std::unique_ptr<bl_core::Db> open_db(const std::filesystem::path& file) {
    static const ClipboardModule module;
    const bl_core::Module* modules[] = {&module};
    auto db = bl_core::Db::open(file, modules);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
}

struct Store {
    support::TempDir dir;
    std::unique_ptr<bl_core::Db> db = open_db(dir / "brimlatch.db");
    std::filesystem::path blobs = dir / "clipboard-images";

    bl_core::Conn conn() { return *db->conn(); }

    // Runs SQL that a test needs to set up rows the capture path cannot make quickly.
    void exec(std::string_view sql) {
        auto c = conn();
        auto r = bl_core::exec(c, sql);
        ASSERT_TRUE(r) << r.error().message();
    }
};

}  // namespace bl_clipboard::testing
