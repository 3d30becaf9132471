/*
 * Covers cfg::Registry from file to record. ReadInConfig reads and parses the configured file,
 * Unmarshal copies four keys into string fields, and bound flags are layered with file values in
 * GetString and decodingInput. Each helper load uses a fresh registry on a file in a temporary
 * directory, so no state carries between cases.
 */
#include "cfg/registry.h"

#include "cfg/json_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The same four fields and keys as the program's configuration record.
struct Record {
  std::string Domain;
  std::string RouterPort;
  std::string WebpageDir;
  std::string WebpagePort;
};

constexpr cfg::Field<Record> kFields[] = {
    {"domain", &Record::Domain},
    {"router_port", &Record::RouterPort},
    {"webpage_dir", &Record::WebpageDir},
    {"webpage_port", &Record::WebpagePort},
};

class TempDir {
 public:
  // mkdtemp replaces the X's to make a new, unique directory, and the destructor removes it with
  // everything written into it.
  TempDir() {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // Binary mode writes the bytes exactly as given, even for an empty body.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Loaded {
  cfg::Status read;
  cfg::Status decoded;
  Record record;
};

// Unmarshal runs even when the read fails, the same order the program's start-up uses, so both
// statuses and the resulting record can be checked.
Loaded load(const std::string& path, const std::string& type = "json") {
  cfg::Registry registry;
  registry.SetConfigType(type);
  registry.SetConfigFile(path);
  Loaded out;
  out.read = registry.ReadInConfig();
  out.decoded = registry.Unmarshal(out.record, kFields);
  return out;
}

Loaded loadText(const std::string& json, const std::string& name = "c.json") {
  TempDir dir;
  // The directory is removed only after load has read the file and returned.
  return load(dir.write(name, json));
}

TEST(Decoding, ValuesGiveText) {
  struct Case {
    std::string json;
    Record want;
    bool decodeFails;
  };
  // Strings are kept as they are, spaces included. Keys match regardless of case. Numbers become
  // their shortest plain decimal, and booleans become "1" and "0". A field holding a non-empty
  // array, or an object with a real value inside, fails decoding while the other fields are still
  // filled. Empty containers, null and objects holding only nulls give empty text without failing.
  // A dotted name is read as a path, so "webpage_dir.x" with a value fails unless a plain
  // "webpage_dir" is also given. Unknown keys and nested "domain" keys are ignored, and of two
  // duplicates the later one wins.
  const std::vector<Case> cases = {
      {R"({"domain":" Ex.org ","router_port":"80","webpage_dir":"/srv","webpage_port":"8080"})",
       {" Ex.org ", "80", "/srv", "8080"}, false},
      {R"({"DOMAIN":"a","Router_Port":8080,"webpage_DIR":true,"webpage_port":false})", {"a", "8080", "1", "0"}, false},
      {R"({"router_port":80.5,"webpage_port":1e2,"domain":-0})", {"-0", "80.5", "", "100"}, false},
      {R"({"router_port":1e21,"webpage_port":1e-7})", {"", "1000000000000000000000", "", "0.0000001"}, false},
      {R"({"router_port":9007199254740993})", {"", "9007199254740992", "", ""}, false},
      {R"({"domain":"d","webpage_dir":["x"],"router_port":"1"})", {"d", "1", "", ""}, true},
      {R"({"domain":"d","webpage_dir":[],"router_port":{"a":"b"}})", {"d", "", "", ""}, true},
      {R"({"domain":"d","webpage_dir":null,"router_port":{},"webpage_port":{"a":null,"b":{"c":null}}})",
       {"d", "", "", ""}, false},
      {R"({"webpage_dir.x":"y","domain":"d"})", {"d", "", "", ""}, true},
      {R"({"webpage_dir.x":null,"domain":"d"})", {"d", "", "", ""}, false},
      {R"({"other":1,"config":"/elsewhere","nested":{"domain":"no"}})", {"", "", "", ""}, false},
      {R"({"domain":"lower","Domain":"caps"})", {"caps", "", "", ""}, false},
      {R"({"domain":"first","domain":"second"})", {"second", "", "", ""}, false},
      {R"({"webpage_dir":"plain","webpage_dir.x":"y"})", {"", "", "plain", ""}, false},
      {R"({"router_port":"x y","webpage_port":"http"})", {"", "x y", "", "http"}, false},
      {"null", {}, false},
      {"{}", {}, false},
  };
  for (const auto& c : cases) {
    Loaded l = loadText(c.json);
    EXPECT_TRUE(l.read.ok()) << c.json << " " << l.read.message();
    EXPECT_EQ(l.decoded.ok(), !c.decodeFails) << c.json << " " << l.decoded.message();
    EXPECT_EQ(l.record.Domain, c.want.Domain) << c.json;
    EXPECT_EQ(l.record.RouterPort, c.want.RouterPort) << c.json;
    EXPECT_EQ(l.record.WebpageDir, c.want.WebpageDir) << c.json;
    EXPECT_EQ(l.record.WebpagePort, c.want.WebpagePort) << c.json;
  }
}

TEST(Decoding, WholeFileFailuresLeaveEverythingEmpty) {
  // Each of these makes the read fail: an empty file, a byte-order mark, trailing text, a top
  // level that is not an object, an overflowing number anywhere, or a truncated document.
  // Unmarshal then still succeeds and leaves every field empty.
  const std::vector<std::string> cases = {
      "",
      " \n",
      "\xef\xbb\xbf{\"domain\":\"d\"}",
      "{\"domain\":\"d\"} trailing",
      "[\"domain\"]",
      "\"domain\"",
      "8080",
      "true",
      "{\"domain\":\"d\",\"unknown\":[1e400]}",
      "{\"domain\":\"d\",",
  };
  for (const auto& json : cases) {
    Loaded l = loadText(json);
    EXPECT_FALSE(l.read.ok()) << json;
    EXPECT_TRUE(l.decoded.ok()) << json;
    EXPECT_EQ(l.record.Domain, "") << json;
  }
}

TEST(Reading, FilesAndPaths) {
  TempDir dir;
  std::string body = R"({"domain":"d"})";
  // With the type set to json, the file's extension does not matter.
  EXPECT_EQ(load(dir.write("conf.yaml", body)).record.Domain, "d");
  EXPECT_EQ(load(dir.write("noextension", body)).record.Domain, "d");
  EXPECT_FALSE(load(dir.path() + "/missing.json").read.ok());
  EXPECT_FALSE(load(dir.path()).read.ok());  // a directory
  EXPECT_FALSE(load("").read.ok());          // no file named
  // Cut at the NUL, the path would name conf.yaml.
  EXPECT_FALSE(load(dir.path() + "/conf.yaml" + std::string(1, '\0') + ".json").read.ok());
  // Without a type set, the extension decides.
  EXPECT_FALSE(load(dir.write("c.toml", body), "").read.ok());
  EXPECT_EQ(load(dir.write("c2.json", body), "").record.Domain, "d");
  std::string locked = dir.write("locked.json", body);
  chmod(locked.c_str(), 0);
  // Root ignores file permissions, so the unreadable-file check runs only for other users.
  if (geteuid() != 0) {
    EXPECT_FALSE(load(locked).read.ok());
  }
}

TEST(Reading, RelativeAndTildePathsAreOpenedAsWritten) {
  TempDir dir;
  // A directory literally named "~" is made and entered, so the load succeeds only if "~" is not
  // expanded to a home directory.
  mkdir((dir.path() + "/~").c_str(), 0755);
  dir.write("~/c.json", R"({"domain":"tilde"})");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Loaded l = load("~/c.json");
  // The old working directory is restored before the result is checked.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(l.record.Domain, "tilde");
}

TEST(Reading, EndlessDeviceIsBounded) {
  // /dev/zero never ends, so the read must stop at the size bound and fail rather than grow
  // without limit.
  Loaded l = load("/dev/zero");
  EXPECT_FALSE(l.read.ok());
}

TEST(Reading, FailedReadKeepsEarlierValues) {
  TempDir dir;
  cfg::Registry registry;
  registry.SetConfigType("json");
  registry.SetConfigFile(dir.write("good.json", R"({"domain":"d"})"));
  ASSERT_TRUE(registry.ReadInConfig().ok());
  // The failed read of "{" must leave the values from good.json in place.
  registry.SetConfigFile(dir.write("bad.json", "{"));
  EXPECT_FALSE(registry.ReadInConfig().ok());
  registry.SetConfigFile("");  // changes nothing
  Record r;
  registry.Unmarshal(r, kFields);
  EXPECT_EQ(r.Domain, "d");
}

struct Bound {
  // ContinueOnError makes the flag set report parse errors instead of ending the test process.
  flag::FlagSet set{"p", flag::ErrorHandling::ContinueOnError};
  cfg::Registry registry;
  explicit Bound(std::vector<std::string> args) {
    set.StringP("config", "c", "/default.json", "u");
    set.parseArguments(args);
    registry.BindPFlags(set);
  }
};

TEST(BoundFlags, GetStringPrefersGivenValueThenFileThenDefault) {
  // A given value wins, even the empty one from "--config=". Lookup ignores case, and an unknown
  // key gives "".
  EXPECT_EQ(Bound({}).registry.GetString("config"), "/default.json");
  EXPECT_EQ(Bound({"-c", "/x"}).registry.GetString("config"), "/x");
  EXPECT_EQ(Bound({"--config="}).registry.GetString("CONFIG"), "");
  EXPECT_EQ(Bound({}).registry.GetString("other"), "");

  TempDir dir;
  // The file's "Config" is lowered to "config", and the member "a.b" is reached as the path a.b.c.
  // The number 7 comes back as "7", and null comes back as "".
  std::string file = dir.write("c.json", R"({"Config":"from-file","a.b":{"c":7},"n":null})");
  Bound fromFile({});
  fromFile.registry.SetConfigFile(file);
  fromFile.registry.SetConfigType("json");
  ASSERT_TRUE(fromFile.registry.ReadInConfig().ok());
  EXPECT_EQ(fromFile.registry.GetString("config"), "from-file");
  EXPECT_EQ(fromFile.registry.GetString("a.b.c"), "7");
  EXPECT_EQ(fromFile.registry.GetString("n"), "");

  Bound given({"-c", "/cli"});
  given.registry.SetConfigFile(file);
  given.registry.SetConfigType("json");
  ASSERT_TRUE(given.registry.ReadInConfig().ok());
  EXPECT_EQ(given.registry.GetString("config"), "/cli");
  // decodingInput merges both sources: the given flag replaces the file's value, "a.b" becomes
  // nested objects, and null members are dropped.
  cfg::Value input = given.registry.decodingInput();
  EXPECT_EQ(input.find("config")->asString(), "/cli");
  EXPECT_EQ(input.find("a")->find("b")->find("c")->asNumber(), 7);
  EXPECT_EQ(input.find("n"), nullptr);
}

TEST(BoundFlags, DecodingInputCarriesTheDefault) {
  Bound b({});
  // An unset flag still supplies its default to the decoding input, with no file read.
  EXPECT_EQ(b.registry.decodingInput().find("config")->asString(), "/default.json");
}

TEST(Decoding, DeepFilesDecode) {
  std::string text = "{\"domain\":\"d\",\"deep\":";
  // The outer object, kMaxDepth - 2 objects and the array make exactly kMaxDepth containers. Their
  // dotted "a.b" names expand the tree further, and the file must still read and decode.
  for (size_t i = 0; i < cfg::kMaxDepth - 2; ++i) text += "{\"a.b\":";
  text += "[1]" + std::string(cfg::kMaxDepth - 2, '}') + "}";
  Loaded l = loadText(text);
  ASSERT_TRUE(l.read.ok()) << l.read.message();
  EXPECT_EQ(l.record.Domain, "d");
}

TEST(CloneValue, CopiesEverything) {
  TempDir dir;
  cfg::Registry registry;
  registry.SetConfigType("json");
  registry.SetConfigFile(dir.write("c.json", R"({"a":[1,{"b":"x"},[true,null]],"c":{"d":-0}})"));
  ASSERT_TRUE(registry.ReadInConfig().ok());
  // The copy must keep nested arrays, null, and the sign of -0.
  cfg::Value copy = cfg::cloneValue(registry.fileValues());
  EXPECT_EQ(copy.find("a")->items()[1].find("b")->asString(), "x");
  EXPECT_TRUE(copy.find("a")->items()[2].items()[0].asBool());
  EXPECT_EQ(copy.find("a")->items()[2].items()[1].kind(), cfg::Value::Kind::Null);
  EXPECT_TRUE(std::signbit(copy.find("c")->find("d")->asNumber()));
}

}  // namespace

namespace {

TEST(Reading, SizeBound) {
  TempDir dir;
  // The padding alone is kMaxConfigBytes bytes, so the whole file is over the bound and the read
  // fails. The second file, 100 bytes shorter in padding, fits.
  std::string big = "{\"domain\":\"d\",\"pad\":\"" + std::string(cfg::kMaxConfigBytes, ' ') + "\"}";
  EXPECT_FALSE(load(dir.write("big.json", big)).read.ok());
  std::string fits = "{\"domain\":\"d\",\"pad\":\"" + std::string(cfg::kMaxConfigBytes - 100, ' ') + "\"}";
  EXPECT_EQ(load(dir.write("fits.json", fits)).record.Domain, "d");
}

}  // namespace

namespace {

// A member name with a million dots is a path a million trees deep.
TEST(Decoding, DottedNamesBuildDeepTreesWithoutRecursion) {
  std::string name = "deep";
  for (int i = 0; i < 1000000; ++i) name += ".a";
  // Both dotted names expand to a million levels, and the read still succeeds. The second name
  // turns webpage_dir into a deep object, so decoding fails while domain is still filled.
  Loaded l = loadText("{\"domain\":\"d\",\"" + name + "\":1,\"webpage_dir." + name + "\":2}");
  ASSERT_TRUE(l.read.ok());
  EXPECT_FALSE(l.decoded.ok());
  EXPECT_EQ(l.record.Domain, "d");
  EXPECT_EQ(l.record.WebpageDir, "");
}

}  // namespace
