/*
 * Tests ContentTypeTable, which maps the extension of a file name to a content type from 16
 * built-in entries plus host MIME files. MimeDatabaseSources holds two path lists. From the first,
 * globs2 files, only the first file that opens is read. The second, mime.types files, is read in
 * order only when no globs2 file opened. Missing files are passed over, while an over-long line or
 * an unreadable file stops loading with kReadFailed and keeps what was already loaded.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fileserver/mime_database.h"

namespace {

using fileserver::ContentTypeTable;
using fileserver::MimeDatabaseSources;
using fileserver::MimeLoadStatus;

// Host MIME files written into a fresh temporary directory.
class MimeDatabaseTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X's in place, so tmpl then holds the new directory's name. TearDown
  // removes it along with everything written inside.
  void SetUp() override {
    char tmpl[] = "/tmp/mime_database_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string missing() const { return dir_ + "/missing"; }

  // The status is checked, but the table is returned either way, so tests can still inspect what
  // was loaded before a failure.
  ContentTypeTable load(const MimeDatabaseSources& sources, MimeLoadStatus expected = MimeLoadStatus::kComplete) {
    ContentTypeTable table;
    EXPECT_EQ(table.load(sources), expected);
    return table;
  }

  std::string dir_;
};

// A default-constructed table already holds the 16 built-in entries without reading any file.
TEST(ContentTypeTableTest, BuiltInEntriesByName) {
  ContentTypeTable table;
  EXPECT_EQ(table.size(), 16u);
  struct {
    std::string_view name, type;
  } cases[] = {
      {"a.avif", "image/avif"},
      {"site.css", "text/css; charset=utf-8"},
      {"a.gif", "image/gif"},
      {"a.htm", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"cv.pdf", "application/pdf"},
      {"a.png", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"a.wasm", "application/wasm"},
      {"a.webp", "image/webp"},
      {"feed.xml", "text/xml; charset=utf-8"},
      // Capitals find the lower-case entry.
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"photo.JpG", "image/jpeg"},
      // Only the part from the last "." counts.
      {"archive.tar.png", "image/png"},
      {"png.tar", ""},
      {".html", "text/html; charset=utf-8"},
      // No "." or nothing after it: no type.
      {"README", ""},
      {"html", ""},
      {"trailing.", ""},
      {"", ""},
      {"a.unknownextension", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.typeByName(c.name), c.type) << c.name;
}

TEST_F(MimeDatabaseTest, WithoutHostFilesOnlyTheBuiltInsAnswer) {
  // Both lists name only missing files, so loading counts as complete and leaves just the
  // built-ins.
  auto table = load({{missing(), missing() + "2"}, {missing() + "3"}});
  EXPECT_EQ(table.size(), 16u);
  EXPECT_EQ(table.typeByName("a.txt"), "");
  EXPECT_EQ(table.typeByName("a.html"), "text/html; charset=utf-8");
}

TEST_F(MimeDatabaseTest, Globs2Rules) {
  // A globs2 line is weight:type:glob with an optional fourth field. Only a glob of "*." plus a
  // plain extension makes an entry. A bare "*.", a name without "*.", and extensions holding *, ?
  // or [ are dropped, as are lines with two fields, an empty weight or a leading '#'.
  auto path = write("globs2",
                    "# generated file\n"
                    "50:text/x-alpha:*.alpha\n"
                    "10:application/x-first:*.dup\n"
                    "90:application/x-second:*.dup\n"
                    "50:text/x-html:*.html\n"
                    "50:application/x-flags:*.fl:cs\n"
                    "50:application/x-upper:*.UP\n"
                    "50:application/x-short:*.b\n"
                    "50:application/x-dotonly:*.\n"
                    "50:application/x-noglob:name.txt\n"
                    "50:application/x-star:*x.y\n"
                    "50:application/x-range:*.so.[0-9]*\n"
                    "50:application/x-question:*.a?c\n"
                    "50:application/x-star2:*.*z\n"
                    "50:application/x-two-fields\n"
                    ":application/x-noweight:*.nw\n"
                    "#50:application/x-comment:*.cm\n"
                    "50:text/x-param; charset=latin1:*.lat\n"
                    "50:text/x-upper-param;CharSet=x:*.upc\n"
                    "50:TEXT/x-caps:*.caps\n"
                    "50:application/x-last:*.last");
  auto table = load({{missing(), path}, {}});
  // A text/ type written in lower case gains "; charset=utf-8" unless it already carries a
  // parameter, as f.alpha, f.lat, f.upc and f.caps show. Otherwise the type string is kept byte
  // for byte.
  struct {
    std::string_view name, type;
  } cases[] = {
      {"f.alpha", "text/x-alpha; charset=utf-8"},
      {"f.dup", "application/x-first"},  // earlier lines win, whatever the weight
      {"f.html", "text/html; charset=utf-8"},  // built-in entries win
      {"f.fl", "application/x-flags"},
      {"f.UP", "application/x-upper"},
      {"f.up", ""},  // look-ups only ever lower the case
      {"f.b", "application/x-short"},
      {"f.", ""},
      {"name.txt", ""},
      {"f.y", ""},
      {"f.so", ""},
      {"f.abc", ""},
      {"f.z", ""},
      {"f.nw", ""},
      {"f.cm", ""},
      {"f.lat", "text/x-param; charset=latin1"},
      {"f.upc", "text/x-upper-param;CharSet=x"},
      {"f.caps", "TEXT/x-caps"},
      {"f.last", "application/x-last"},  // a last line without a line feed counts
      {"F.ALPHA", "text/x-alpha; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.typeByName(c.name), c.type) << c.name;
  // Every stored key is an extension including its leading dot.
  table.forEach([](std::string_view ext, std::string_view) { EXPECT_TRUE(ext.starts_with(".")) << ext; });
}

TEST_F(MimeDatabaseTest, FirstGlobs2ThatOpensIsTheOnlyFileRead) {
  auto first = write("first", "50:application/x-one:*.one\n");
  auto second = write("second", "50:application/x-two:*.two\n");
  auto types = write("mime.types", "application/x-three three\n");
  // first opens and is read, so neither second nor the mime.types file is read.
  auto table = load({{missing(), first, second}, {types}});
  EXPECT_EQ(table.typeByName("f.one"), "application/x-one");
  EXPECT_EQ(table.typeByName("f.two"), "");
  EXPECT_EQ(table.typeByName("f.three"), "");
}

TEST_F(MimeDatabaseTest, MimeTypesRules) {
  // A mime.types line is a type followed by extensions separated by spaces or tabs. A '#' anywhere
  // starts a comment to the end of the line. Blank lines and a type with no extensions add
  // nothing, and a trailing CR is not part of the last extension.
  auto first = write("first",
                     "# comment line\n"
                     "text/x-multi\tm1  m2 #m3 m4\n"
                     "application/x-alone\n"
                     "#application/x-hidden hidden\n"
                     "image/x-png png\n"
                     "application/x-early shared\n"
                     "application/x-again again\n"
                     "application/x-again2 again\n"
                     "\n"
                     "   \t  \n"
                     "application/x-Case Mixed\n"
                     "text/x-crlf crlf\r\n");
  auto second = write("second", "application/x-late shared\n");
  // Here later entries win, unlike in globs2: a later file replaces an earlier one, a later line
  // replaces an earlier line, and png replaces even a built-in entry. The case of extensions is
  // kept.
  auto table = load({{missing()}, {missing(), first, second}});
  struct {
    std::string_view name, type;
  } cases[] = {
      {"f.m1", "text/x-multi; charset=utf-8"},
      {"f.m2", "text/x-multi; charset=utf-8"},
      {"f.m3", ""},
      {"f.m4", ""},
      {"f.hidden", ""},
      {"f.png", "image/x-png"},  // replaces the built-in entry
      {"f.shared", "application/x-late"},  // later files replace earlier ones
      {"f.again", "application/x-again2"},
      {"f.Mixed", "application/x-Case"},
      {"f.mixed", ""},
      {"f.crlf", "text/x-crlf; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.typeByName(c.name), c.type) << c.name;
}

TEST_F(MimeDatabaseTest, LineOf64KiBStopsReadingAndKeepsEarlierEntries) {
  // A line of exactly kMaxLineLength bytes is too long. Loading stops with kReadFailed, the line
  // after it and the later file are not read, and the built-ins stay.
  std::string longLine(ContentTypeTable::kMaxLineLength, 'x');
  auto bad = write("bad", "text/x-before before\n" + longLine + "\ntext/x-after after\n");
  auto later = write("later", "text/x-later later\n");
  auto table = load({{}, {bad, later}}, MimeLoadStatus::kReadFailed);
  EXPECT_EQ(table.typeByName("f.before"), "text/x-before; charset=utf-8");
  EXPECT_EQ(table.typeByName("f.after"), "");
  EXPECT_EQ(table.typeByName("f.later"), "");
  EXPECT_EQ(table.typeByName("f.html"), "text/html; charset=utf-8");
}

TEST_F(MimeDatabaseTest, LineJustUnder64KiBIsRead) {
  std::string line = "application/x-long long ";
  // A line one byte under the limit is accepted, and reading goes on to the line after it.
  line.resize(ContentTypeTable::kMaxLineLength - 1, 'x');
  auto path = write("ok", "application/x-first first\n" + line + "\napplication/x-next next");
  auto table = load({{}, {path}});
  EXPECT_EQ(table.typeByName("f.long"), "application/x-long");
  EXPECT_EQ(table.typeByName("f.next"), "application/x-next");
}

TEST_F(MimeDatabaseTest, Globs2LineOf64KiBStopsReading) {
  std::string longLine = "50:application/x-long:*.";
  // In a globs2 file the same limit stops loading. Since that globs2 file opened, the mime.types
  // list is not read either.
  longLine.resize(ContentTypeTable::kMaxLineLength + 10, 'y');
  auto path = write("globs2", "50:application/x-a:*.a\n" + longLine + "\n50:application/x-b:*.b\n");
  auto types = write("mime.types", "application/x-c c\n");
  auto table = load({{path}, {types}}, MimeLoadStatus::kReadFailed);
  EXPECT_EQ(table.typeByName("f.a"), "application/x-a");
  EXPECT_EQ(table.typeByName("f.b"), "");
  EXPECT_EQ(table.typeByName("f.c"), "");
}

TEST_F(MimeDatabaseTest, FileThatOpensButCannotBeReadStopsLoading) {
  // A directory opens for reading, but reading it fails.
  std::filesystem::create_directory(dir_ + "/adir");
  auto types = write("mime.types", "application/x-c c\n");
  // Reading the directory fails, so nothing is added to the 16 built-ins, and the mime.types list
  // is not read.
  auto table = load({{dir_ + "/adir"}, {types}}, MimeLoadStatus::kReadFailed);
  EXPECT_EQ(table.size(), 16u);

  auto early = write("early", "application/x-early early\n");
  // Files read before the failing one keep their entries, and files after it are not read.
  auto table2 = load({{}, {early, dir_ + "/adir", types}}, MimeLoadStatus::kReadFailed);
  EXPECT_EQ(table2.typeByName("f.early"), "application/x-early");
  EXPECT_EQ(table2.typeByName("f.c"), "");
}

}  // namespace
