// The import of earlier data folders, on folders in a temporary tree with databases the program's own Db::open
// made: which folders are taken, what their rows and pictures become beside the current ones, the settings rules,
// the marker, and the failures that leave a folder to be tried again.
#include "brimlatch_lib/shell/legacy.hpp"
#include "brimlatch_lib/shell/startup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bl_clipboard/module.hpp"
#include "bl_clipboard/service.hpp"
#include "bl_clipboard/store.hpp"
#include "bl_core/db.hpp"
#include "bl_core/settings.hpp"
#include "bl_core/sql.hpp"
#include "bl_notes/images.hpp"
#include "bl_notes/module.hpp"
#include "bl_notes/repo.hpp"
#include "log_lines.hpp"
#include "read_file.hpp"
#include "support/blake3.hpp"
#include "support/codec.hpp"
#include "support/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/testing/unprivileged.hpp"
#include "support/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace legacy = brimlatch_lib::legacy;
using bl_core::Db;

// Builds small trees of data folders, runs the import on them and compares the outcome as text. A
// World names the folders, make_db and the row helpers fill databases in them, and
// legacy::import_all then runs, or open_database in the last test. The table's cases check two
// texts each: the import's log lines and shown(), a dump of the folders afterwards, with
// placeholders that World::fill turns into this run's paths. Databases are closed before the
// import by leaving their scope, except one that a case keeps open in World::held. The later tests
// look closer at one matter each, such as an unwritable folder, note pictures, search or a
// database taken whole.
const bl_notes::NotesModule notes_module;
const bl_clipboard::ClipboardModule clipboard_module;
// Holds bare pointers, so the two objects above must live as long as the program. It is also the
// module list make_db takes by default.
const bl_core::Module* const modules[] = {&notes_module, &clipboard_module};

// The notes module of a release that had only its first step: no titles yet.
class FirstNotesStep final : public bl_core::Module {
public:
    std::string_view id() const override { return "notes"; }
    // Cuts the current module's own list to its first step, so the list must not be empty. The id
    // stays "notes", so the database passes for one the same module made at an earlier step.
    std::span<const bl_core::Migration> migrations() const override { return notes_module.migrations().first(1); }
};
const FirstNotesStep first_notes_step;
// Only the notes are held back; the clipboard tables are the current ones. That is why
// earlier_clip can write into a database of either list.
const bl_core::Module* const older_modules[] = {&first_notes_step, &clipboard_module};

// Sets the umask for one test and puts the old one back.
struct Umask {
    mode_t saved;
    // umask returns the mask it replaces, and that is what the destructor puts back. The mask
    // belongs to the whole process, so it also governs files that other threads make meanwhile.
    explicit Umask(mode_t mask) : saved(::umask(mask)) {}
    ~Umask() { ::umask(saved); }
};

// A parent folder with the data folder and the two earlier folders beside it.
struct World {
    // The initialisers rely on the order of the members: own comes first because root reads its
    // path, then parent, then data. With a base given no temporary folder is made. Nothing below
    // root is created here; make_db and file() do that.
    explicit World(std::string parent_name = "share", std::string data_name = "dev.brimlatch.app",
                   std::optional<fs::path> base = std::nullopt)
        : own(base ? std::nullopt : std::make_optional<support::TempDir>()),
          root(base ? *base : own->path()),
          parent(root / parent_name),
          data(parent / data_name) {}

    std::optional<support::TempDir> own;  // none when the tree lives in a folder the caller gave
    fs::path root;
    fs::path parent;
    fs::path data;
    // Built from parent, so it must stay declared after it. When data_name is
    // "dev.brimlatch.desktop" this is the same path as data, which one table case depends on.
    fs::path first = parent / "dev.brimlatch.desktop";
    fs::path second = parent / "com.brimlatch.desktop";
    // Declared after own and so destroyed before it: open connections close before the temporary
    // folder object goes.
    std::vector<std::unique_ptr<Db>> held;  // connections a case keeps open while the import runs

    // The names the expected texts use for the folders.
    // "{first-utf8}" is the first folder's path with what is not UTF-8 replaced, as JSON text holds it.
    std::string fill(std::string text) const {
        // The closing brace is part of each name, so "{first}" does not match inside
        // "{first-utf8}". Other braces in the text are left alone; a "{}" can still be filled by
        // fmt afterwards.
        const std::pair<std::string_view, std::string> names[] = {
            {"{data}", data.string()},
            {"{first}", first.string()},
            {"{first-utf8}", support::utf8::repair(first.string())},
            {"{second}", second.string()}};
        for (const auto& [name, path] : names) {
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
                text.replace(at, name.size(), path);
                // Steps over the path just put in, so that its own characters are never searched
                // for a name and the loop comes to an end.
                at += path.size();
            }
        }
        return text;
    }
};

// Opens the database in the folder, making both if they are not there. The module list decides the
// schema: older_modules gives notes without titles. Called again on the same folder, it reopens
// the file, as the search tests do after the import. The file stays open until the caller drops
// the pointer.
std::unique_ptr<Db> make_db(const fs::path& folder, std::span<const bl_core::Module* const> with = modules) {
    fs::create_directories(folder);
    auto db = Db::open(folder / "brimlatch.db", with);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
}

void sql(Db& db, const std::string& text) {
    auto conn = db.conn();
    // A failed ASSERT leaves only this helper and not the test that called it, and it needs a
    // function that returns void. The same goes for the other row helpers.
    ASSERT_TRUE(conn);
    auto ran = bl_core::exec(*conn, text);
    ASSERT_TRUE(ran) << text << ": " << ran.error().message();
}

// A note with the columns every schema has; the title takes its default where the column exists.
void note(Db& db, std::string_view id, std::string_view hlc, std::string_view body) {
    // The values are pasted into the statement without escaping, so a body must not contain a
    // single quote. The hlc decides between two notes of one id, the greater text winning: an
    // earlier "h9" replaces a current "h5", while an earlier "h1" does not.
    sql(db, fmt::format("INSERT INTO notes (id, body, pinned, created_at, updated_at, hlc, dirty) "
                        "VALUES ('{}', '{}', 0, 1, 2, '{}', 0)",
                        id, body, hlc));
}

void setting(Db& db, std::string_view key, std::string_view json) {
    auto conn = db.conn();
    ASSERT_TRUE(conn);
    // The value is JSON text already, so a string brings its own quotes: "\"fr\"" is the setting
    // that shown() prints as ui.language="fr".
    ASSERT_TRUE(bl_core::settings::set_raw(*conn, key, json));
}

// A clipboard row as an earlier release wrote it: the digest of the bare content (or of the picture's bytes).
void earlier_clip(Db& db, std::string_view kind, std::string_view content, std::string_view hashed,
                  std::optional<std::string_view> blob = std::nullopt) {
    // The hashed text is passed apart from the content because the two differ by kind: a files
    // entry "/a\n/b" is hashed as "files\n/a\n/b", and a picture's row by the picture's bytes, not
    // its description. It also lets a test store one content twice under two digests. Without a
    // blob the column is null, which shown() prints as "-".
    auto conn = db.conn();
    ASSERT_TRUE(conn);
    auto insert = bl_core::Stmt::prepare(*conn,
                                         "INSERT INTO clip_entries (content, content_hash, kind, first_copied_at, "
                                         "last_copied_at, blob) VALUES (?1, ?2, ?3, 5, 6, ?4)");
    ASSERT_TRUE(insert);
    insert->bind(1, content).bind_blob(2, support::blake3(hashed)).bind(3, kind).bind(4, blob);
    ASSERT_TRUE(insert->run());
}

// A content captured by the current program, in its own digest form.
void captured(Db& db, bl_clipboard::Capture capture) {
    auto conn = db.conn();
    ASSERT_TRUE(conn);
    // The digest is made by ingest_capture here, not by the test. The import therefore has to see
    // that a captured "hello" and an earlier row hashed from the bare "hello" are one content.
    ASSERT_TRUE(bl_clipboard::ingest_capture(*conn, "/nonexistent", capture, std::nullopt, 1'000,
                                             bl_clipboard::service_limits));
}

void file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the mode is set.
    std::ofstream(path, std::ios::binary) << bytes;
    // Set outright so that no umask plays a part. A picture that stays as file() made it shows
    // 644, and one the import copied shows 600.
    fs::permissions(path, fs::perms(0644));
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at a link itself, not at its target, so a link among the pictures would show its
    // own mode. A path that cannot be read gives 0.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What the data folder holds, as one text: rows, settings, pictures with their modes, leftovers of the working
// copy; then the earlier folders' markers.
std::string shown(const World& w) {
    std::string out;
    // Checked before opening, because Db::open would make the missing file and hide that the
    // import had made none.
    if (!fs::exists(w.data / "brimlatch.db")) {
        out += "no database\n";
    } else {
        auto db = Db::open(w.data / "brimlatch.db", modules);
        EXPECT_TRUE(db) << db.error().message();
        if (!db) return out;
        auto conn = (*db)->conn();
        // The sorted order makes the dump the same in each run, whatever order the rows were
        // inserted in.
        auto rows = bl_core::Stmt::prepare(*conn, "SELECT id, hlc, title, body FROM notes ORDER BY id");
        while (*rows->step())
            out += fmt::format("note {} {} [{}] [{}]\n", rows->text(0), rows->text(1), rows->text(2), rows->text(3));
        // Must come before the next statement is prepared: SQLite looks functions up while
        // preparing and would refuse clip_digest as unknown.
        EXPECT_TRUE(bl_clipboard::register_digest_function(*conn));
        // Line breaks in a content become '|' to keep one row on one line, so the files "/a\n/b"
        // print as [/a|/b]. The last column is 1 when the stored digest equals the one computed in
        // the current form; a 0 adds a note to the line, and no expected text has that note.
        auto clips = bl_core::Stmt::prepare(
            *conn,
            "SELECT kind, replace(content, char(10), '|'), ifnull(blob, '-'), "
            "clip_digest(kind, content, content_hash) = content_hash FROM clip_entries ORDER BY kind, content");
        EXPECT_TRUE(rows && clips) << (clips ? "" : clips.error().message());
        while (*clips->step())
            out += fmt::format("clip {} [{}] {}{}\n", clips->text(0), clips->text(1), clips->text(2),
                               clips->int64(3) ? "" : " (digest of another form)");
        auto settings = bl_core::Stmt::prepare(*conn, "SELECT key, value FROM settings ORDER BY key");
        while (*settings->step()) out += fmt::format("setting {}={}\n", settings->text(0), settings->text(1));
    }
    // Outside the database branch, so pictures copied without any database would show up too.
    const fs::path pictures = w.data / "clipboard-images";
    if (fs::exists(pictures)) {
        out += fmt::format("pictures {:o}\n", mode_of(pictures));
        // A folder is listed in no set order; the map sorts the names so that the text can be
        // compared.
        std::map<std::string, std::string> names;
        for (const auto& e : fs::directory_iterator(pictures))
            names[e.path().filename().string()] = fmt::format("{:o} [{}]", mode_of(e.path()), read_file(e.path()));
        for (const auto& [name, what] : names) out += fmt::format("picture {} {}\n", name, what);
    }
    // Looks into each folder beside the data folder and the data folder itself. The parent must
    // exist or the iterator throws, so even the case with no earlier folder creates the data
    // folder.
    for (const auto& e : fs::directory_iterator(w.parent))
        if (fs::exists(e.path() / ".import.db")) out += "working copy left in " + e.path().filename().string() + "\n";
    for (const auto& [label, folder] : {std::pair{"first", w.first}, {"second", w.second}}) {
        if (fs::exists(folder / legacy::kMarkerName))
            out += fmt::format("marker {}: {}", label, read_file(folder / legacy::kMarkerName));
    }
    return out;
}

// The import's own log lines with their levels.
std::string import_lines(const std::string& log) {
    std::string out;
    std::size_t start = 0;
    while (start < log.size()) {
        // The last line may lack a line break. The end is then npos, substr takes the rest, and
        // the step below moves start to the end of the log, which stops the loop.
        std::size_t end = log.find('\n', start);
        std::string line = log.substr(start, end - start);
        // The space in front is the one after the level's name, so the lines must be logged with
        // "%l %v". With the plain "%v" a line would begin with the program's own text, and none
        // would be kept.
        if (line.find(" brimlatch_lib::legacy: ") != std::string::npos) out += line + "\n";
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
}

constexpr std::string_view pic_a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png";
constexpr std::string_view pic_b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.png";
// Lies in both folders with different bytes in the clip case, "mine" and "theirs", so the dump
// tells which of the two was kept.
constexpr std::string_view pic_c = "cccccccccccccccccccccccccccccccc.jpg";

std::string marker(std::string_view counts) {
    // The doubled braces come out of fmt as a plain {data}, which World::fill replaces later,
    // while the single pair takes the counts. The text has to match the marker file to the last
    // line break.
    return fmt::format(
        "Brimlatch copied the notes, clipboard history and settings in this folder\n"
        "into {{data}} ({}).\n"
        "This folder is no longer used; you can delete it.\n",
        counts);
}

}  // namespace

TEST(LegacyImport, Table) {
    // Under this mask a new file would by default be 644 and a new folder 755. The 600 and 700 in
    // the expected texts thus come from the import and not from a strict mask of the caller's
    // shell.
    Umask mask(022);
    struct Case {
        std::string name;
        // A function and not a World, so that each case gets its own temporary folder, made only
        // when its turn comes.
        std::function<World()> world;
        // Runs before the import. Databases held in its local variables close when it returns; one
        // pushed into w.held stays open.
        std::function<void(World&)> prepare;
        std::string log;    // the import's lines, {data}, {first} and {second} standing for the folders
        std::string after;  // shown() afterwards, with the same names
    };
    const auto plain = [] { return World(); };
    const Case cases[] = {
        {"no earlier folder", plain, [](World& w) { fs::create_directories(w.data); }, "", "no database\n"},
        {"an earlier folder already marked", plain,
         [](World& w) {
             auto db = make_db(w.first);
             note(*db, "n1", "h1", "old");
             // Not the text the import itself writes: it is the presence of the file that counts.
             // The note in this folder stays where it is and nothing is logged.
             file(w.first / legacy::kMarkerName, "done\n");
         },
         "", "no database\nmarker first: done\n"},
        {"an earlier folder without a database, and one whose database is a folder", plain,
         [](World& w) {
             // Pictures alone do not make a folder worth importing; without a database file they
             // are not copied either.
             file(w.first / "clipboard-images" / std::string(pic_a), "a");
             fs::create_directories(w.second / "brimlatch.db");
         },
         "", "no database\n"},
        {"the data folder itself bears an earlier name", [] { return World("share", "dev.brimlatch.desktop"); },
         [](World& w) {
             // Here data and first are the same folder. It must not be imported into itself: no
             // marker, no log line and no legacy.imported setting.
             auto db = make_db(w.data);
             note(*db, "n1", "h1", "mine");
         },
         "", "note n1 h1 [] [mine]\n"},
        {"newer, older and new notes from the first schema of notes", plain,
         [](World& w) {
             auto mine = make_db(w.data);
             // The three ids cover the three outcomes: n1 at h5 gives way to h9, n2 at h5 stays
             // against h1, and n3 is new. Two rows are written, hence notes=2 in the log. The old
             // schema has no titles, so they read as empty.
             note(*mine, "n1", "h5", "current one");
             note(*mine, "n2", "h5", "current two");
             auto old = make_db(w.first, older_modules);
             note(*old, "n1", "h9", "earlier one");
             note(*old, "n2", "h1", "earlier two");
             note(*old, "n3", "h3", "earlier three");
         },
         "info brimlatch_lib::legacy: imported earlier data from={first} notes=2 clips=0 images=0\n",
         "note n1 h9 [] [earlier one]\n"
         "note n2 h5 [] [current two]\n"
         "note n3 h3 [] [earlier three]\n"
         "setting legacy.imported=[\"{first}\"]\n" +
             marker("2 notes, 0 clipboard entries, 0 images").insert(0, "marker first: ")},
        {"known clips skipped with their pictures still copied, present pictures kept, links skipped", plain,
         [](World& w) {
             auto mine = make_db(w.data);
             captured(*mine, bl_clipboard::TextCapture{"hello"});
             captured(*mine, bl_clipboard::FilesCapture{{"/a", "/b"}});
             // Only the row is here, without its file. The same row in the earlier folder is thus
             // skipped as known, yet its picture must still be copied.
             earlier_clip(*mine, "image", "image ảnh png 1x1", "picture A", pic_a);
             file(w.data / "clipboard-images" / std::string(pic_c), "mine");
             // file() made this folder under the mask 022, so with mode 755; the expected text has
             // 700.
             fs::permissions(w.data / "clipboard-images", fs::perms(0700));
             auto old = make_db(w.first);
             // Of the six rows below, "hello", the files entry and picture A are known already.
             // The text "/a\n/b", "fresh" and picture B are new, which gives clips=3. Pictures A
             // and B are copied and C is present, which gives images=2.
             earlier_clip(*old, "text", "hello", "hello");
             earlier_clip(*old, "files", "/a\n/b", "files\n/a\n/b");
             // The same characters as the files entry but another kind, so it is a row of its own
             // and not a duplicate.
             earlier_clip(*old, "text", "/a\n/b", "/a\n/b");
             earlier_clip(*old, "text", "fresh", "fresh");
             earlier_clip(*old, "image", "image ảnh png 1x1", "picture A", pic_a);
             earlier_clip(*old, "image", "image ảnh png 2x2", "picture B", pic_b);
             const fs::path pictures = w.first / "clipboard-images";
             file(pictures / std::string(pic_a), "A");
             file(pictures / std::string(pic_b), "B");
             file(pictures / std::string(pic_c), "theirs");
             file(w.root / "secret", "outside");
             // If the link were followed, the dump would show a picture holding "outside". The
             // folder below has a picture's name as well and is passed over too.
             fs::create_symlink(w.root / "secret", pictures / "link.png");
             fs::create_directories(pictures / "folder.png");
         },
         "info brimlatch_lib::legacy: imported earlier data from={first} notes=0 clips=3 images=2\n",
         "clip files [/a|/b] -\n"
         "clip image [image ảnh png 1x1] " +
             std::string(pic_a) +
             "\n"
             "clip image [image ảnh png 2x2] " +
             std::string(pic_b) +
             "\n"
             "clip text [/a|/b] -\n"
             "clip text [fresh] -\n"
             "clip text [hello] -\n"
             "setting legacy.imported=[\"{first}\"]\n"
             "pictures 700\n"
             "picture " +
             std::string(pic_a) +
             " 600 [A]\n"
             "picture " +
             std::string(pic_b) +
             " 600 [B]\n"
             "picture " +
             std::string(pic_c) + " 644 [mine]\n" +
             marker("0 notes, 3 clipboard entries, 2 images").insert(0, "marker first: ")},
        {"both earlier folders: the first one's settings replace, the second one's only add", plain,
         [](World& w) {
             auto mine = make_db(w.data);
             setting(*mine, "a", "1");
             setting(*mine, "device_id", "\"current\"");
             auto first = make_db(w.first);
             // Traced: a goes from 1 to 2, since the first folder replaces, and the 3 of the
             // second folder is dropped. b comes from the first folder as 2 and stays so. c exists
             // only in the second, so its 3 is added. device_id follows the first folder.
             setting(*first, "a", "2");
             setting(*first, "b", "2");
             setting(*first, "device_id", "\"first\"");
             // No clipboard row names this picture. It is copied and counted all the same:
             // clips=0, images=1.
             file(w.first / "clipboard-images" / std::string(pic_a), "A");
             auto second = make_db(w.second);
             setting(*second, "a", "3");
             setting(*second, "b", "3");
             setting(*second, "c", "3");
             note(*second, "n1", "h1", "second");
         },
         "info brimlatch_lib::legacy: imported earlier data from={first} notes=0 clips=0 images=1\n"
         "info brimlatch_lib::legacy: imported earlier data from={second} notes=1 clips=0 images=0\n",
         "note n1 h1 [] [second]\n"
         "setting a=2\n"
         "setting b=2\n"
         "setting c=3\n"
         "setting device_id=\"first\"\n"
         "setting legacy.imported=[\"{first}\",\"{second}\"]\n"
         "pictures 700\n"
         "picture " +
             std::string(pic_a) + " 600 [A]\n" +
             marker("0 notes, 0 clipboard entries, 1 images").insert(0, "marker first: ") +
             marker("1 notes, 0 clipboard entries, 0 images").insert(0, "marker second: ")},
        {"a language and hotkeys the start-up would refuse stay behind", plain,
         [](World& w) {
             auto mine = make_db(w.data);
             setting(*mine, "ui.language", "\"fr\"");
             auto first = make_db(w.first);
             // Names are matched with their case, so "EN" is refused and the current "fr" stays.
             // Each refused setting costs one warning, and the rest of the folder, here
             // clipboard.paused, is still imported.
             setting(*first, "ui.language", "\"EN\"");
             setting(*first, "hotkeys", R"({"notes":"Super+Alt+N"})");
             setting(*first, "clipboard.paused", "true");
             auto second = make_db(w.second);
             // Written as a blob through SQL, because the setting helper passes text. It is
             // refused for its type before its content matters.
             sql(*second, "INSERT INTO settings (key, value) VALUES ('hotkeys', x'7b7d')");
         },
         "warning brimlatch_lib::legacy: earlier setting not copied from={first} key=ui.language "
         "error=\"unknown variant \\\"EN\\\", expected one of \\\"auto\\\", \\\"en\\\", \\\"vi\\\", \\\"zh\\\", "
         "\\\"ja\\\", \\\"hi\\\", \\\"es\\\", \\\"fr\\\", \\\"ar\\\", \\\"bn\\\", \\\"ru\\\", \\\"pt\\\", \\\"id\\\"\"\n"
         "warning brimlatch_lib::legacy: earlier setting not copied from={first} key=hotkeys "
         "error=\"missing field `clipboard`\"\n"
         "info brimlatch_lib::legacy: imported earlier data from={first} notes=0 clips=0 images=0\n"
         "warning brimlatch_lib::legacy: earlier setting not copied from={second} key=hotkeys "
         "error=\"stored setting is not text\"\n"
         "info brimlatch_lib::legacy: imported earlier data from={second} notes=0 clips=0 images=0\n",
         "setting clipboard.paused=true\n"
         "setting legacy.imported=[\"{first}\",\"{second}\"]\n"
         "setting ui.language=\"fr\"\n" +
             marker("0 notes, 0 clipboard entries, 0 images").insert(0, "marker first: ") +
             marker("0 notes, 0 clipboard entries, 0 images").insert(0, "marker second: ")},
        {"rows still in the write-ahead log of an open earlier database", plain,
         [](World& w) {
             // SQLite moves the log into the main file when the last connection closes. Kept open,
             // the note is still only in the -wal file, and an import that read the main file
             // alone would miss it.
             w.held.push_back(make_db(w.first));
             note(*w.held.back(), "n1", "h1", "only in the log");
             ASSERT_TRUE(fs::exists(w.first / "brimlatch.db-wal"));
         },
         "info brimlatch_lib::legacy: imported earlier data from={first} notes=1 clips=0 images=0\n",
         "note n1 h1 [] [only in the log]\n"
         "setting legacy.imported=[\"{first}\"]\n" +
             marker("1 notes, 0 clipboard entries, 0 images").insert(0, "marker first: ")},
        {"a folder name that is not UTF-8",
         [] {
             // The literal is split because a hex escape takes all the hex digits that follow, and
             // the "a" of "are" is one. The byte ff never occurs in UTF-8: the log prints the path
             // as it is, while the JSON setting holds the repaired form.
             return World(
                 "sh\xff"
                 "are");
         },
         [](World& w) {
             auto old = make_db(w.first);
             note(*old, "n1", "h1", "found");
         },
         "info brimlatch_lib::legacy: imported earlier data from={first} notes=1 clips=0 images=0\n",
         "note n1 h1 [] [found]\n"
         "setting legacy.imported=[\"{first-utf8}\"]\n" +
             marker("1 notes, 0 clipboard entries, 0 images").insert(0, "marker first: ")},
        {"an earlier database that is not a database fails and the second one goes on", plain,
         [](World& w) {
             // Has the size of a page but not SQLite's header, so reading it fails as "not a
             // database". The folder gets no marker and no place in legacy.imported, so it can be
             // tried again.
             file(w.first / "brimlatch.db", std::string(4096, 'x'));
             auto second = make_db(w.second);
             note(*second, "n1", "h1", "second");
         },
         "error brimlatch_lib::legacy: could not import earlier data; will retry from={first} "
         "error=\"database error: file is not a database\"\n"
         "info brimlatch_lib::legacy: imported earlier data from={second} notes=1 clips=0 images=0\n",
         "note n1 h1 [] [second]\n"
         "setting legacy.imported=[\"{second}\"]\n" +
             marker("1 notes, 0 clipboard entries, 0 images").insert(0, "marker second: ")},
    };
    for (const auto& c : cases) {
        World w = c.world();
        c.prepare(w);
        std::string log;
        {
            // In a block of its own, so that the default logger is back before the checks run and
            // shown() opens databases.
            brimlatch_lib::harness::LogLines lines("%l %v");
            legacy::import_all(w.data, modules);
            log = lines.text();
        }
        // Closes what the case kept open, but only after the import has run beside it.
        w.held.clear();
        EXPECT_EQ(import_lines(log), w.fill(c.log)) << c.name;
        EXPECT_EQ(shown(w), w.fill(c.after)) << c.name;
    }
}

// Root writes into any folder whatever its modes, so under root this test runs as the unprivileged user nobody.
TEST(LegacyImport, AMarkerThatCannotBeWrittenIsWarnedAndTheFolderImportedAgainKeepingNewerSettings) {
    support::testing::Unprivileged as_user;
    if (as_user.ran_elsewhere()) return;
    // The tree is put in the folder as_user gives, so this World owns no temporary folder.
    World w("share", "dev.brimlatch.app", as_user.folder());
    {
        auto mine = make_db(w.data);
        setting(*mine, "ui.language", "\"fr\"");
        auto old = make_db(w.first);
        note(*old, "n1", "h1", "earlier");
        setting(*old, "ui.language", "\"vi\"");
        setting(*old, "sync.seq", "4");
    }
    // Readable but not writable: the rows can be taken, and only the marker fails.
    fs::permissions(w.first, fs::perms(0555));
    // fill leaves the "{}" after notes= for the number put in below. The text stops at "txt."
    // because a part that changes from run to run comes before ".tmp"; the end of the line is
    // checked separately.
    const std::string imported = w.fill(
        "info brimlatch_lib::legacy: imported earlier data from={first} notes={} clips=0 images=0\n"
        "warning brimlatch_lib::legacy: could not mark the old data folder as imported "
        "error=\"open {first}/IMPORTED-INTO-BRIMLATCH.txt.");
    auto import = [&](int notes) {
        brimlatch_lib::harness::LogLines lines("%l %v");
        legacy::import_all(w.data, modules);
        const std::string got = import_lines(lines.text());
        const std::string head = fmt::format(fmt::runtime(imported), notes);
        EXPECT_TRUE(got.starts_with(head)) << got;
        EXPECT_TRUE(got.ends_with(".tmp: Permission denied\"\n")) << got;
        EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
        EXPECT_FALSE(fs::exists(w.first / legacy::kMarkerName));
    };
    import(1);
    // The first import replaces: "vi" takes the place of "fr". The folder is entered in
    // legacy.imported although its marker could not be written.
    EXPECT_EQ(shown(w), w.fill("note n1 h1 [] [earlier]\n"
                               "setting legacy.imported=[\"{first}\"]\n"
                               "setting sync.seq=4\n"
                               "setting ui.language=\"vi\"\n"));
    // The user changes the language; the next start imports the folder again but leaves that choice alone.
    {
        auto mine = make_db(w.data);
        setting(*mine, "ui.language", "\"ja\"");
        // Deleted so that the second import has something to add: a missing setting comes back,
        // while one that is present is left alone.
        sql(*mine, "DELETE FROM settings WHERE key = 'sync.seq'");
    }
    import(0);
    // The note has the same hlc and is not taken again, hence notes=0. sync.seq returns, "ja"
    // stays, and the folder is still listed once.
    EXPECT_EQ(shown(w), w.fill("note n1 h1 [] [earlier]\n"
                               "setting legacy.imported=[\"{first}\"]\n"
                               "setting sync.seq=4\n"
                               "setting ui.language=\"ja\"\n"));
    // Without write permission on the folder, its files could not be removed when the tree is
    // cleaned up.
    fs::permissions(w.first, fs::perms(0755));
}

// A note keeps its picture through the import: the picture comes along under its digest before the marker says
// the old folder may go, and it is what the note's picture reads as afterwards. A copy that an earlier start left
// half done is cleared away; files that are no note picture stay behind.
TEST(LegacyImport, NotePicturesComeAlongBeforeTheMarker) {
    Umask mask(022);
    World w;
    const std::string bytes = "\x89PNG\r\n\x1a\n a note's picture";
    // The digest of the bytes is both the file's name and what the body refers to after "blimg:".
    // If the bytes change, both follow.
    const std::string hash = support::codec::hex(support::blake3(bytes));
    const fs::path pictures = w.data / "note-images";
    {
        auto old = make_db(w.first);
        note(*old, "n1", "h1", "see blimg:" + hash);
        file(w.first / "note-images" / (hash + ".png"), bytes);
        // Two half-written copies are set out: this one in the earlier folder must not be copied,
        // and the one in the data folder below must be removed.
        file(w.first / "note-images" / (hash + ".png.Ab12Cd.tmp"), "half");
        file(w.first / "note-images" / "notes.txt", "not a picture");
        // The name has the shape of a real one: 64 hex digits, as many as a BLAKE3 digest of 32
        // bytes takes, then the extension and the ending of a temporary file.
        file(pictures / (std::string(64, 'e') + ".jpg.Zz99Yy.tmp"), "half");
        fs::permissions(pictures, fs::perms(0700));
    }
    legacy::import_all(w.data, modules);

    auto url = bl_notes::images::read_data_url(pictures, hash);
    ASSERT_TRUE(url) << url.error().message();
    const auto raw = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(*url, "data:image/png;base64," + support::codec::base64(raw));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pictures)) names.push_back(e.path().filename().string());
    // Compares the whole folder, so any leftover or stray file fails the test. With one name
    // expected, no sorting is needed.
    EXPECT_EQ(names, std::vector<std::string>{hash + ".png"});
    EXPECT_EQ(mode_of(pictures / (hash + ".png")), 0600u);
    // The pictures of notes go into the same count as those of the clipboard, so this single one
    // gives "1 images".
    EXPECT_EQ(read_file(w.first / legacy::kMarkerName), w.fill(marker("1 notes, 0 clipboard entries, 1 images")));
}

// The search index learns of imported bodies through the table's own triggers, both for new rows and for rows an
// earlier version replaced.
TEST(LegacyImport, TheSearchFindsImportedBodies) {
    World w;
    {
        auto mine = make_db(w.data);
        note(*mine, "n1", "h1", "walrus");
        auto old = make_db(w.first, older_modules);
        // The greater hlc replaces the body "walrus". The index must both gain "zebra" and lose
        // "walrus", which the empty result below checks.
        note(*old, "n1", "h2", "zebra crossing");
        note(*old, "n2", "h1", "zebu herd");
    }
    legacy::import_all(w.data, modules);
    auto db = make_db(w.data);
    auto conn = db->conn();
    ASSERT_TRUE(conn);
    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    // "ze" is the start of a word in both bodies, so it finds both notes.
    const Case cases[] = {{"zebra", {"n1"}}, {"zebu", {"n2"}}, {"walrus", {}}, {"ze", {"n1", "n2"}}};
    for (const auto& c : cases) {
        auto found = bl_notes::repo::search(*conn, c.query, 10);
        ASSERT_TRUE(found) << c.query << ": " << found.error().message();
        std::vector<std::string> ids;
        for (const auto& n : *found) ids.push_back(n.id);
        // The order of the results is not at issue here, so the ids are sorted before comparing.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.query;
    }
}

// Into a data folder without a database, an earlier database of the current form is taken whole, its search
// index included, and must read as one whose rows were copied: settings the start-up refuses left behind, one row
// per content in the current digest form, this import as the list of imports. One with a damaged page is not taken:
// its rows are copied into a new database, whose index is whole.
TEST(LegacyImport, AnEarlierDatabaseTakenWholeReadsAndSearchesLikeCopiedRows) {
    Umask mask(022);
    // Both ways of taking the data must end in the same texts and results. The checks are
    // therefore shared, and the flag is printed to tell which round failed.
    for (const bool damaged : {false, true}) {
        World w;
        {
            auto old = make_db(w.first);
            note(*old, "n1", "h1", "zebra crossing");
            note(*old, "n2", "h2", "zebu herd");
            earlier_clip(*old, "text", "hello", "hello");
            // The same content under a digest of neither known form. The two "hello" rows must
            // become one, which with the files entry gives clips=2.
            earlier_clip(*old, "text", "hello", "hello, as another release hashed it");
            earlier_clip(*old, "files", "/a\n/b", "files\n/a\n/b");
            setting(*old, "ui.language", "\"EN\"");
            setting(*old, "clipboard.paused", "true");
            // The earlier database's own list of imports must not come along when the file is
            // taken whole: afterwards the list names only the folder just imported.
            setting(*old, "legacy.imported", R"(["/elsewhere"])");
        }
        if (damaged) {
            auto db = make_db(w.first);
            auto conn = db->conn();
            ASSERT_TRUE(conn);
            // Finds the first page of the table in which the full-text index of the notes keeps
            // its data. Damage there leaves the notes themselves readable.
            auto root = bl_core::Stmt::prepare(*conn,
                                               "SELECT rootpage FROM sqlite_master WHERE name = 'notes_fts_data'");
            ASSERT_TRUE(root && *root->step());
            const std::int64_t page = root->int64(0);
            // Ends the read, which would otherwise stand in the way of the checkpoint.
            root->reset();
            // Moves all pages into the main file and empties the log. A copy of the page left in
            // the log would be read in place of the damaged one.
            ASSERT_TRUE(bl_core::exec(*conn, "PRAGMA wal_checkpoint(TRUNCATE)"));
            // Opened for reading as well as writing, because writing alone would cut the file to
            // nothing.
            std::fstream f(w.first / "brimlatch.db", std::ios::in | std::ios::out | std::ios::binary);
            // SQLite counts pages from 1, so page 5 begins at byte 16384. This holds for a page
            // size of 4096, which is SQLite's default.
            f.seekp((page - 1) * 4096);
            f << std::string(4096, '\0');
        }
        {
            brimlatch_lib::harness::LogLines lines("%l %v");
            legacy::import_all(w.data, modules);
            EXPECT_EQ(
                import_lines(lines.text()),
                w.fill("warning brimlatch_lib::legacy: earlier setting not copied from={first} key=ui.language "
                       "error=\"unknown variant \\\"EN\\\", expected one of \\\"auto\\\", \\\"en\\\", \\\"vi\\\", "
                       "\\\"zh\\\", \\\"ja\\\", \\\"hi\\\", \\\"es\\\", \\\"fr\\\", \\\"ar\\\", \\\"bn\\\", "
                       "\\\"ru\\\", \\\"pt\\\", \\\"id\\\"\"\n"
                       "info brimlatch_lib::legacy: imported earlier data from={first} notes=2 clips=2 images=0\n"))
                << damaged;
        }
        EXPECT_EQ(shown(w), w.fill("note n1 h1 [] [zebra crossing]\n"
                                   "note n2 h2 [] [zebu herd]\n"
                                   "clip files [/a|/b] -\n"
                                   "clip text [hello] -\n"
                                   "setting clipboard.paused=true\n"
                                   "setting legacy.imported=[\"{first}\"]\n" +
                                   marker("2 notes, 2 clipboard entries, 0 images").insert(0, "marker first: ")))
            << damaged;
        auto db = make_db(w.data);
        auto conn = db->conn();
        ASSERT_TRUE(conn);
        struct Case {
            const char* query;
            std::vector<std::string> ids;
        };
        const Case cases[] = {{"zebra", {"n1"}}, {"zebu", {"n2"}}, {"ze", {"n1", "n2"}}};
        for (const auto& c : cases) {
            auto found = bl_notes::repo::search(*conn, c.query, 10);
            ASSERT_TRUE(found) << damaged << " " << c.query << ": " << found.error().message();
            std::vector<std::string> ids;
            for (const auto& n : *found) ids.push_back(n.id);
            std::sort(ids.begin(), ids.end());
            EXPECT_EQ(ids, c.ids) << damaged << " " << c.query;
        }
        auto clips = bl_clipboard::search(*conn, "hello", std::nullopt, 10);
        // One hit, though two rows went in: the search must not still find the row that was
        // dropped as a duplicate.
        ASSERT_TRUE(clips) << clips.error().message();
        EXPECT_EQ(clips->size(), 1u) << damaged;
    }
}

namespace {

// A start's database steps take the whole-file road: the data folder that the framework made holds no database
// file yet when the import runs, so the earlier database becomes the data folder's, its own record of migrations
// with it, and it is for the user alone whatever the umask.
TEST(LegacyImport, AStartIntoAFreshDataFolderTakesTheEarlierDatabaseWhole) {
    // A loose mask that would leave new files writable for the group, so the 0600 checked below
    // has to come from the program.
    Umask mask(002);
    World w;
    {
        auto old = make_db(w.first);
        note(*old, "n1", "h1", "kept");
        // Stamps each migration record with a value the test can recognise. Any record made anew
        // during the start would carry another one.
        sql(*old, "UPDATE schema_migrations SET applied_at = 7");
    }
    // Makes the folder but no database in it, which is the condition for taking the earlier file
    // whole.
    ASSERT_TRUE(support::fs::make_private_dir(w.data));
    auto db = brimlatch_lib::shell::open_database(w.data, modules);
    ASSERT_TRUE(db) << db.error().message();
    {
        auto conn = (*db)->conn();
        ASSERT_TRUE(conn);
        // Every migration record is the earlier file's own, none made anew.
        auto row = bl_core::Stmt::prepare(*conn,
                                          "SELECT count(*), sum(applied_at <> 7), "
                                          "(SELECT group_concat(id) FROM notes) FROM schema_migrations");
        ASSERT_TRUE(row && *row->step());
        EXPECT_GT(row->int64(0), 0);
        EXPECT_EQ(row->int64(1), 0);
        EXPECT_EQ(row->text(2), "n1");
        // A write, so that the -wal and -shm files are in use when their modes are read. db stays
        // open through the loop below, since SQLite removes both files when the last connection
        // closes.
        ASSERT_TRUE(bl_core::exec(*conn, "INSERT INTO settings VALUES ('a', '1')"));
    }
    for (const char* name : {"brimlatch.db", "brimlatch.db-wal", "brimlatch.db-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((w.data / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_TRUE(fs::exists(w.first / legacy::kMarkerName));
}

}  // namespace
