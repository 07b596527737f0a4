// Files a careless tool or a hostile user could leave where the program reads
// whole files: one table, run against the To Do export import and against
// settings.json as both modes read it. Each must be refused quickly, by
// name, without touching the database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/mstodo/import_mstodo.hpp"
#include "core/base/paths.hpp"
#include "desktop/commands/mstodo.hpp"
#include "desktop/settings.hpp"
#include "mcp/server.hpp"
#include "tests/support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace im = kiv_core::import_mstodo;
using kiv_core::store::Store;

// The parent folder must exist and the path itself must still be free when make is called.
struct Hostile {
  std::string name;
  std::function<void(const fs::path&)> make;  // puts the file at the path
};

std::string deep_json() {
  // The brackets balance, so the text is well-formed JSON and only its depth can get it refused.
  const size_t depth = 100000;  // about 200 KB
  return "{\"tasks\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Opening a pipe for reading normally blocks until a writer comes, and none does here, so a reader
// that opens it carelessly hangs the test. The ASSERT leaves only this function, not the test that
// called it.
void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }

std::vector<Hostile> hostile_files() {
  return {
      {"nested 100,000 deep", [](const fs::path& p) { kiv_test::write_file(p, deep_json()); }},
      {"named pipe", make_fifo},
      {"link to a named pipe",
       [](const fs::path& p) {
         // The pipe needs a name of its own beside the link, since p is taken by the link.
         fs::path fifo = p.parent_path() / "fifo";
         make_fifo(fifo);
         fs::create_symlink(fifo, p);
       }},
      {"huge sparse file",
       [](const fs::path& p) {
         kiv_test::write_file(p, "{}");
         // Grows the file to 300 MiB, 314,572,800 bytes, without writing them, so the test itself
         // stays quick. resize_file needs the file to exist, hence the write before it.
         fs::resize_file(p, uint64_t{300} << 20);
       }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"bad UTF-8", [](const fs::path& p) { kiv_test::write_file(p, "{\"list\":{\"displayName\":\"\xFF\"}}"); }},
  };
}

int64_t txns(Store& store) {
  auto st = store.conn().prepare("SELECT COUNT(*) FROM txns");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->step());
  return st->int64(0);
}

TEST(HostileFiles, TheImportRefusesEachByNameAndWritesNothing) {
  for (const auto& h : hostile_files()) {
    SCOPED_TRACE(h.name);
    kiv_test::TempDir dir;
    fs::create_directory(dir.path() / "export");
    // A good file sits beside the bad one, so the test also shows that its task is not imported
    // when the other is refused.
    kiv_test::write_file(dir.path() / "export" / "list_0.json", R"({"tasks":[{"title":"fine"}]})");
    const std::string file = (dir.path() / "export" / "list_1.json").string();
    h.make(file);

    auto store = Store::open(dir.file("kiv.db"));
    ASSERT_TRUE(store) << store.error().full();
    const int64_t before = txns(*store);
    auto report = im::import_dir(*store, dir.path() / "export", im::Mapping{});
    ASSERT_FALSE(report);
    const std::string& top = report.error().top();
    // A file that can't be read fails as reading and one with bad content as parsing; the table
    // holds both sorts, so either is accepted.
    EXPECT_TRUE(top == "reading " + file || top == "parsing " + file) << report.error().full();
    EXPECT_EQ(txns(*store), before);

    // The desktop command reads the folder before it takes the store, so
    // the store stays usable.
    auto app = std::make_shared<kiv_desktop_lib::AppState>(std::move(*store));
    auto answer = kiv_desktop_lib::import_mstodo(*app, (dir.path() / "export").string());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), top);
    EXPECT_FALSE(app->poisoned);
    // The store was moved into app, so the count has to be read there.
    EXPECT_EQ(txns(app->store), before);
  }
}

TEST(HostileFiles, SettingsFallBackToTheDefaults) {
  for (const auto& h : hostile_files()) {
    SCOPED_TRACE(h.name);
    kiv_test::TempDir dir;
    h.make(dir.path() / "settings.json");
    // Loading reports no error to the caller; a file it can't use gives the same settings as the
    // defaults.
    EXPECT_EQ(kiv_desktop_lib::Settings::load(dir.path().string()), kiv_desktop_lib::Settings{});
    // The database path falls back to kiv.db in the same folder.
    EXPECT_EQ(kiv_mcp::database_from_settings(dir.path().string()), dir.file("kiv.db"));
  }
}

TEST(HostileFiles, TheReaderNamesTheFileAndTheReason) {
  kiv_test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  make_fifo(fifo);
  EXPECT_EQ(kiv_core::paths::read_file(fifo, 10).error().full(), "reading " + fifo + ": not a regular file");
  kiv_test::write_file(dir.path() / "eleven", "0123456789a");
  // The limit is inclusive: eleven bytes are refused at 10 and read in full at 11.
  EXPECT_EQ(kiv_core::paths::read_file(dir.file("eleven"), 10).error().full(),
            "reading " + dir.file("eleven") + ": larger than 10 bytes");
  EXPECT_EQ(*kiv_core::paths::read_file(dir.file("eleven"), 11), "0123456789a");
  EXPECT_EQ(kiv_core::paths::read_file(dir.file("none"), 10).error().full(),
            "reading " + dir.file("none") + ": No such file or directory");
}

}  // namespace
