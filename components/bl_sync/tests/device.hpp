#pragma once
// One installation for the sync tests: its own SQLite file, device id, clock and picture folder.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "bl_notes/sync.hpp"
#include "support/temp_dir.hpp"

namespace bl_sync::testing {

class Device {
public:
    Device() { open(); }
    // A copy of another installation's data folder, device id and all.
    struct CopyOf {
        const Device& from;
    };
    explicit Device(CopyOf copy) {
        {
            auto c = copy.from.conn();
            auto stmt = bl_core::Stmt::prepare(c, "VACUUM INTO ?1");
            EXPECT_TRUE(stmt);
            stmt->bind(1, (dir_ / "brimlatch.db").string());
            EXPECT_TRUE(stmt->run());
        }
        if (std::filesystem::exists(copy.from.pictures())) std::filesystem::copy(copy.from.pictures(), pictures());
        open();
    }

    bl_core::Conn conn() const { return std::move(*db_->conn()); }
    bl_core::Db& db() { return *db_; }
    bl_core::hlc::Clock& clock() { return *clock_; }
    const std::string& id() const { return id_; }
    std::filesystem::path pictures() const { return dir_ / "note-images"; }
    std::filesystem::path folder() const { return dir_.path(); }

    std::string create(std::string_view body, std::string_view title = "") {
        auto c = conn();
        auto note = bl_notes::repo::create_note(c, *clock_, title, body);
        EXPECT_TRUE(note) << note.error().message();
        return note->id;
    }
    void edit(std::string_view id, std::string body) {
        auto c = conn();
        auto note = bl_notes::repo::update_note(c, *clock_, id, {.body = std::move(body)});
        EXPECT_TRUE(note) << note.error().message();
    }
    void remove(std::string_view id) {
        auto c = conn();
        EXPECT_TRUE(bl_notes::repo::delete_note(c, *clock_, id));
    }

    // Every row, tombstones and conflict copies included, in version order.
    std::vector<bl_notes::sync::NoteOp> rows() const {
        auto c = conn();
        return *bl_notes::sync::all_ops(c);
    }
    // The body of the note with this id, or "-" when there is no such row.
    std::string body(std::string_view id) const {
        auto c = conn();
        auto op = *bl_notes::sync::load(c, id);
        return op ? op->body : "-";
    }
    // Every live body, sorted, conflict copies included.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& op : rows())
            if (!op.deleted_at) out.push_back(op.body);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::size_t dirty() const {
        auto c = conn();
        auto stmt = *bl_core::Stmt::prepare(c, "SELECT count(*) FROM notes WHERE dirty = 1");
        EXPECT_TRUE(*stmt.step());
        return static_cast<std::size_t>(stmt.int64(0));
    }
    // The stored JSON text of a setting, or "-".
    std::string setting(std::string_view key) const {
        auto c = conn();
        return bl_core::settings::get_raw(c, key)->value_or("-");
    }
    void set_setting(std::string_view key, std::string_view json) {
        auto c = conn();
        EXPECT_TRUE(bl_core::settings::set_raw(c, key, json));
    }

private:
    void open() {
        const bl_core::Module* modules[] = {&module_};
        auto opened = bl_core::Db::open(dir_ / "brimlatch.db", modules);
        ASSERT_TRUE(opened) << opened.error().message();
        db_ = std::move(*opened);
        auto c = conn();
        // Sync passes commit often; waiting for the disk each time would only slow the tests.
        EXPECT_TRUE(bl_core::exec(c, "PRAGMA synchronous = OFF"));
        id_ = *bl_core::settings::device_id(c);
        clock_ = std::make_unique<bl_core::hlc::Clock>(id_);
    }

    support::TempDir dir_;
    bl_notes::NotesModule module_;
    std::unique_ptr<bl_core::Db> db_;
    std::string id_;
    std::unique_ptr<bl_core::hlc::Clock> clock_;
};

}  // namespace bl_sync::testing
