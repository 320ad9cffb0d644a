/*
 * Checks two stages: turning TOML text into a Config, and finding and reading the file that holds
 * the text. Small builders compose the expected values, so a row in a table pairs a text with
 * either a Config or nullopt. The decoding tables pass through expect_decodes, which calls
 * parse_config and compares the outcome. The loading tests put files, links or a pipe in place
 * first and then compare what load_config or load_config_from_candidates returns. One test changes
 * the working directory of the process and puts it back.
 */
#include "varuzova/config.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varuzova {
namespace {

namespace fs = std::filesystem;

// ---- building expected values

Config with_api(std::vector<std::string> listen_addrs, std::vector<SourceConfig> sources = {},
                std::vector<SinkConfig> sinks = {}) {
  // Sources and sinks stay empty unless given, so a row that names only addresses also checks that
  // decoding adds no entries of its own. An empty address list is kept as such and is not replaced
  // by the defaults.
  return Config{ApiConfig{std::move(listen_addrs)}, std::move(sources), std::move(sinks)};
}

// Used for texts without an api section, so those rows also check that the default addresses are
// filled in.
Config with_default_api(std::vector<SourceConfig> sources, std::vector<SinkConfig> sinks = {}) {
  return with_api(default_listen_addrs(), std::move(sources), std::move(sinks));
}

Config with_sinks(std::vector<SinkConfig> sinks) { return with_default_api({}, std::move(sinks)); }

// The default arguments repeat what the decoder must supply for omitted fields: text_file() is the
// value of an entry that gives only its type, and text_file("stdout") still expects the default
// format and level 0. Changing a decoder default means changing it here too.
SinkConfig text_file(std::string path = "stderr",
                     std::string format = std::string(DEFAULT_TEXT_FILE_FORMAT),
                     std::int32_t min_level = 0) {
  return TextFileSinkConfig{std::move(path), std::move(format), min_level};
}

// The path has no default because an sqlite entry without one is refused. Its level falls back to
// the lowest 32-bit value, where a text file falls back to 0.
SinkConfig sqlite(std::string path, std::int32_t min_level = INT32_MIN) {
  return SqliteSinkConfig{std::move(path), min_level};
}

SourceConfig syslog(std::string listen_addr) { return SyslogSourceConfig{std::move(listen_addr)}; }

SourceConfig velta() { return VeltaSourceConfig{}; }

// Only feeds failure messages; equality is decided by Config's own comparison. Texts are quoted so
// that an empty or padded one stays visible. A Config with nothing in it prints as "api [ ]
// sources [ ] sinks [ ]".
std::string describe(const Config& config) {
  std::ostringstream out;
  out << "api [";
  for (const auto& address : config.api.listen_addrs) out << " '" << address << "'";
  out << " ] sources [";
  for (const auto& source : config.sources) {
    if (auto* s = std::get_if<SyslogSourceConfig>(&source)) {
      out << " syslog('" << s->listen_addr << "')";
    } else {
      // Whatever is not syslog is printed as velta, so a further source type needs a branch of its
      // own here.
      out << " velta";
    }
  }
  out << " ] sinks [";
  for (const auto& sink : config.sinks) {
    if (auto* t = std::get_if<TextFileSinkConfig>(&sink)) {
      out << " text-file('" << t->path << "', '" << t->format << "', " << t->min_level << ")";
    } else {
      // std::get throws if the variant holds anything but an sqlite sink, so a further sink type
      // needs its own branch before this one.
      const auto& q = std::get<SqliteSinkConfig>(sink);
      out << " sqlite('" << q.path << "', " << q.min_level << ")";
    }
  }
  out << " ]";
  return out.str();
}

// With nullopt expected, the text must be refused; otherwise it must decode to an equal Config.
// The text streamed after an assertion is evaluated only when that assertion fails, so *decoded in
// the refusal branch is reached only when there is a value to show.
void expect_decodes(const std::string& text, const std::optional<Config>& expected) {
  // Adds the TOML text to each failure reported below, which is how a failing row is identified,
  // since the loops pass no index.
  SCOPED_TRACE(text);
  auto decoded = parse_config(text);
  if (!expected) {
    EXPECT_FALSE(decoded) << "accepted as: " << describe(*decoded);
    return;
  }
  // Must come before the dereference below. ASSERT_TRUE returns from this helper only, so the
  // caller's loop still goes on to its next row.
  ASSERT_TRUE(decoded) << "refused: " << decoded.error().reason;
  EXPECT_EQ(*decoded, *expected) << "got:  " << describe(*decoded)
                                 << "\nwant: " << describe(*expected);
}

struct Case {
  std::string text;
  std::optional<Config> expected;  // nullopt: the file is unusable
};

// Converts to an empty std::optional<Config> when passed to expect_decodes.
const std::nullopt_t UNUSABLE = std::nullopt;

// ---- decoding

TEST(ParseConfig, AcceptedFilesAndTheirDefaults) {
  const std::vector<Case> cases = {
      {"", default_config()},
      {"# nothing but a comment\n", default_config()},
      {"\xEF\xBB\xBF", default_config()},  // a byte-order mark some editors write
      // Unknown keys are skipped whatever their value, at every level.
      {"color = 1\nzones = [1, \"a\", [2]]\n[extra]\nx = { y = 1.5 }\n", default_config()},
      {"[api]\nlisten_addrs = []\n", with_api({})},
      {"[api]\nlisten_addrs = ['unix:///a', \"unix://b\"]\nbacklog = 5\n[api.tls]\nx = 1\n",
       with_api({"unix:///a", "unix://b"})},
      {"api = { listen_addrs = [\"unix://x\"] }\n", with_api({"unix://x"})},
      // Texts are taken as they are: untrimmed, empty, in any string form.
      {"api.listen_addrs = [' a ', '', \"\"\"\nm\"\"\", '''l''', \"\\u00e9\\t\"]\n",
       with_api({" a ", "", "m", "l", "\xC3\xA9\t"})},
      {"[[sinks]]\ntype = \"text-file\"\n", with_sinks({text_file()})},
      {"[[sinks]]\npath = 'out.log'\nmin_level = -7\nformat = '%m'\ntype = 'text-file'\n",
       with_sinks({text_file("out.log", "%m", -7)})},
      {"[[sinks]]\ntype = 'sqlite'\npath = 'log.db'\n", with_sinks({sqlite("log.db")})},
      {"[[sinks]]\ntype = 'sqlite'\npath = ''\nmin_level = 100\ncache = true\n",
       with_sinks({sqlite("", 100)})},
      {"[[sources]]\ntype = 'syslog'\nlisten_addr = 'udp://127.0.0.1:514'\nqueue = 9\n",
       with_default_api({syslog("udp://127.0.0.1:514")})},
      // A supervisor source has no keys of its own; any others are ignored.
      {"[[sources]]\npath = 5\ntype = 'velta'\nlisten_addr = 'x'\n", with_default_api({velta()})},
      {"sources = []\nsinks = []\n", default_config()},
      // Quoted keys are the same keys.
      {"[[sinks]]\n\"type\" = 'sqlite'\n'path' = 'q.db'\n", with_sinks({sqlite("q.db")})},
      // Sections and inline tables mix; file order is kept within each list.
      {"[api]\nlisten_addrs = ['unix://s']\n"
       "[[sources]]\ntype = 'velta'\n"
       "[[sources]]\ntype = 'syslog'\nlisten_addr = 'unixgram://a'\n"
       "[[sinks]]\ntype = 'sqlite'\npath = 'a.db'\n"
       "[[sinks]]\ntype = 'text-file'\npath = 'stdout'\n",
       with_api({"unix://s"}, {velta(), syslog("unixgram://a")},
                {sqlite("a.db"), text_file("stdout")})},
      {"sinks = [{ type = 'text-file' }, ['sqlite', 'b.db'], { type = 'sqlite', path = 'c.db' }]\n",
       with_sinks({text_file(), sqlite("b.db"), sqlite("c.db")})},
      // Positional entries: the type name, then the fields in order; defaults fill the tail.
      {"sinks = [['text-file', 'stdout']]\n", with_sinks({text_file("stdout")})},
      {"sinks = [['text-file']]\n", with_sinks({text_file()})},
      {"sinks = [['text-file', 'p', 'f', 7]]\n", with_sinks({text_file("p", "f", 7)})},
      {"sinks = [['sqlite', 'd.db', -3]]\n", with_sinks({sqlite("d.db", -3)})},
      {"sources = [['velta'], ['syslog', 'tcp://[::1]:601']]\n",
       with_default_api({velta(), syslog("tcp://[::1]:601")})},
      // A positional api: its first element is the address list; the rest is ignored.
      {"api = [['unix://p'], 'ignored', 5]\n", with_api({"unix://p"})},
      {"api = [[]]\n", with_api({})},
      // The 32-bit bounds, in TOML's integer notations.
      {"sinks = [{ type = 'sqlite', path = 'x', min_level = 2147483647 }]\n",
       with_sinks({sqlite("x", INT32_MAX)})},
      {"sinks = [{ type = 'sqlite', path = 'x', min_level = -2147483648 }]\n",
       with_sinks({sqlite("x", INT32_MIN)})},
      {"sinks = [{ type = 'text-file', min_level = 0x7fff_ffff }]\n",
       with_sinks({text_file("stderr", std::string(DEFAULT_TEXT_FILE_FORMAT), INT32_MAX)})},
      {"sinks = [['text-file', 'p', 'f', +1_000], ['text-file', 'p', 'f', 0o17], ['text-file', "
       "'p', 'f', 0b101]]\n",
       with_sinks({text_file("p", "f", 1000), text_file("p", "f", 15), text_file("p", "f", 5)})},
  };
  for (const auto& c : cases) expect_decodes(c.text, c.expected);
}

// Leaving out api altogether gives the defaults, but an api that is present must carry
// listen_addrs. Likewise a table entry may have unknown keys, while a positional sink or source
// with one element too many is refused.
TEST(ParseConfig, AnyBadValueMakesTheWholeFileUnusable) {
  // Several rows sit one step past an accepted one: min_level 2147483647 is taken and 2147483648
  // is not. Floats are not converted, not even 1.0. Rows that begin with a valid api section do so
  // to leave the later part as the only cause of refusal. The bytes ED A0 80 would encode a
  // surrogate, which UTF-8 forbids.
  const std::vector<std::string> texts = {
      // Not TOML, or TOML that defines something twice.
      "api = \n",
      "[api\n",
      "a = 1\na = 2\n",
      "[api]\nlisten_addrs = []\n[api]\n",
      "api.listen_addrs = []\n[api]\nx = 1\n",
      "[[sinks]]\ntype = 'text-file'\n[sinks]\n",
      "[[sinks]]\ntype = 'text-file'\ntype = 'sqlite'\n",
      "a = 9223372036854775808\n",
      // api
      "api = 'unix://x'\n",
      "api = 1\n",
      "[api]\nlisten = []\n",
      "[api]\nlisten_addrs = []\n[[sinks]]\ntype = 'text-file'\n[api.more]\n[[api]]\n",
      "[api]\nlisten_addrs = 'unix://x'\n",
      "[api]\nlisten_addrs = ['unix://x', 1]\n",
      "[api]\nlisten_addrs = [['unix://x']]\n",
      "api = []\n",
      "api = ['unix://x']\n",
      "api = [[1]]\n",
      // The lists and their elements.
      "[sources]\ntype = 'velta'\n",
      "[sinks]\ntype = 'text-file'\n",
      "sources = 'velta'\n",
      "sinks = [5]\n",
      "sinks = ['text-file']\n",
      // type
      "[[sinks]]\npath = 'x'\n",
      "[[sinks]]\nType = 'text-file'\n",
      "[[sources]]\ntype = 'Syslog'\nlisten_addr = 'udp://h:1'\n",
      "[[sinks]]\ntype = 'sqlite3'\npath = 'x'\n",
      "[[sinks]]\ntype = 'text_file'\n",
      "[[sinks]]\ntype = 'velta'\n",
      "[[sources]]\ntype = 'sqlite'\npath = 'x'\n",
      "[[sinks]]\ntype = 0\n",
      "[[sinks]]\ntype = true\n",
      "[[sinks]]\ntype = ['text-file']\n",
      // Required fields and text types.
      "[[sources]]\ntype = 'syslog'\n",
      "[[sources]]\ntype = 'syslog'\nlisten_addr = 514\n",
      "[[sinks]]\ntype = 'sqlite'\n",
      "[[sinks]]\ntype = 'sqlite'\nmin_level = 1\n",
      "[[sinks]]\ntype = 'sqlite'\npath = 5\n",
      "[[sinks]]\ntype = 'text-file'\npath = 1979-05-27\n",
      "[[sinks]]\ntype = 'text-file'\nformat = true\n",
      "[[sinks]]\ntype = 'text-file'\npath = ['a']\n",
      "[[sinks]]\ntype = 'text-file'\npath = { a = 'b' }\n",
      // min_level
      "[[sinks]]\ntype = 'sqlite'\npath = 'x'\nmin_level = 2147483648\n",
      "[[sinks]]\ntype = 'sqlite'\npath = 'x'\nmin_level = -2147483649\n",
      "[[sinks]]\ntype = 'text-file'\nmin_level = 5.0\n",
      "[[sinks]]\ntype = 'text-file'\nmin_level = 1.0\n",
      "[[sinks]]\ntype = 'text-file'\nmin_level = '5'\n",
      "[[sinks]]\ntype = 'text-file'\nmin_level = false\n",
      // Positional entries of the wrong shape.
      "sinks = [[]]\n",
      "sinks = [[0]]\n",
      "sinks = [['sqlite']]\n",
      "sources = [['velta', 1]]\n",
      "sources = [['syslog']]\n",
      "sources = [['syslog', 'udp://h:1', 'x']]\n",
      "sinks = [['text-file', 'p', 'f', 1, 2]]\n",
      "sinks = [['sqlite', 'p', 1, 2]]\n",
      "sinks = [['text-file', 5]]\n",
      "sinks = [['text-file', 'p', 'f', '1']]\n",
      "sinks = [['sqlite', 'p', 1.5]]\n",
      // One bad entry discards the good ones beside it.
      "[api]\nlisten_addrs = []\n[[sinks]]\ntype = 'text-file'\n[[sinks]]\ntype = 'sqlite'\n",
      "[api]\nlisten_addrs = []\n[[sources]]\ntype = 'velta'\n[[sources]]\ntype = 'syslog'\n",
      // Bytes that are not UTF-8 are refused even in a comment.
      "# caf\xE9\n[api]\nlisten_addrs = []\n",
      "[api]\nlisten_addrs = []\n# \xED\xA0\x80\n",
  };
  for (const auto& text : texts) expect_decodes(text, UNUSABLE);
}

// Zero or fewer times gives an empty string, so dotted_key(1) is "a" and dotted_key(3) is "a.a.a".
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// "a.a.a..." with the given number of segments.
std::string dotted_key(int segments) { return "a" + repeat(".a", segments - 1); }

// The TOML reader recurses once per level of its tree, and a long dotted key or header builds one
// level per segment: such files are refused before they reach it, wherever the key hides, while
// dots inside strings, comments and numbers do not count.
TEST(ParseConfig, KeysNestedTooDeeplyAreRefusedWithoutCrashing) {
  const std::string deep = dotted_key(100'000);
  // Deep again and again on successive lines of one multi-line array.
  std::string stairs = "x = [\n";
  // Each line opens an inline table and an array and closes neither, so the levels add up: 100
  // lines of 1000 segments make about 100'000. The open brackets make the text invalid in any
  // case; what the row adds is that reading it must not overflow the stack.
  for (int i = 0; i < 100; ++i) stairs += "{" + dotted_key(1000) + " = [\n";
  // The string rows catch a scanner that loses track of where a string ends and so takes the deep
  // key for string content. An escaped quote does not close a basic string, but a backslash
  // protects nothing in a literal one. Of the four quotes after x, the first is content and three
  // close; of five, two are content.
  const std::vector<std::string> refused = {
      deep + " = 1\n",
      "[" + deep + "]\n",
      "[[" + deep + "]]\n",
      "[api]\nlisten_addrs = []\n[x]\n" + deep + " = { b = 1 }\n",
      stairs,
      // The strings before the key close where TOML says they do.
      "t = { s = \"\\\"\", " + deep + " = 1 }\n",
      "t = { s = 'x\\', " + deep + " = 1 }\n",
      "t = { s = \"\"\"x\"\"\"\", " + deep + " = 1 }\n",
      "t = { s = '''x''''', " + deep + " = 1 }\n",
      "# a \" in a comment opens nothing\n" + deep + " = 1\n",
  };
  for (const auto& text : refused) expect_decodes(text, UNUSABLE);

  // As many dots as the refused keys have segments, so only their place inside a string or comment
  // can explain why they are accepted.
  const std::string dots = repeat(".", 100'000);
  std::string floats = "x = [";
  // With the final 2.5 this gives 10'001 decimal points in one array, none of them part of a key.
  for (int i = 0; i < 10'000; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  // The last row shows that 200 segments are still allowed, so a lower limit would break it. Its
  // trailing x turns the last segment into "ax"; without it the header would name the key just set
  // to 1.
  const std::vector<Case> accepted = {
      {"[[sinks]]\ntype = 'text-file'\npath = \"" + dots + "\"\nformat = '''" + dots + "'''\n",
       with_sinks({text_file(dots, dots)})},
      {"# " + dots + "\n" + floats + "t = 1979-05-27T07:32:00.999999\n", default_config()},
      {dotted_key(200) + " = 1\n[" + dotted_key(200) + "x]\n", default_config()},
  };
  for (const auto& c : accepted) expect_decodes(c.text, c.expected);
}

// ---- finding and reading the file

using test_support::TempDir;

// Decodes to with_api({}): an empty address list and no entries.
constexpr const char* QUIET = "[api]\nlisten_addrs = []\n";
// Decodes to the default api plus one sink. As default_config() has no sinks, a match shows that
// this file's content was really used.
constexpr const char* WITH_SINK = "[[sinks]]\ntype = 'text-file'\npath = 'stdout'\n";

TEST(LoadConfig, ReadsTheNamedFile) {
  TempDir dir;
  EXPECT_EQ(load_config(dir.write("c.toml", QUIET)), with_api({}));
}

TEST(LoadConfig, RelativePathIsTakenAgainstTheWorkingDirectory) {
  TempDir dir;
  dir.write("c.toml", QUIET);
  // The working directory belongs to the whole process, so it is put back before the temporary
  // directory goes out of scope and before another test runs.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto loaded = load_config(std::string("c.toml"));
  fs::current_path(before);
  EXPECT_EQ(loaded, with_api({}));
}

TEST(LoadConfig, UnusableNamedFilesYieldNothing) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  // The paths fail at different stages: opening, reading, the UTF-8 check, TOML syntax, and the
  // required listen_addrs, which schema.toml lacks. load_config gives nullopt for each of them,
  // without telling them apart.
  const std::vector<std::string> paths = {
      dir / "missing.toml",
      "",
      dir / "a-directory",
      dir.write("latin1.toml", std::string("# caf\xE9\n") + QUIET),
      dir.write("broken.toml", "[api\n"),
      dir.write("schema.toml", "[api]\n"),
  };
  for (const auto& path : paths) {
    EXPECT_EQ(load_config(path), std::nullopt) << "'" << path << "'";
  }
}

// The file is read to its end, not by the size stat reports, so a pipe serves as well.
TEST(LoadConfig, ReadsAPipeToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = QUIET;
  // The text is far smaller than a pipe's buffer, so the write completes before anyone reads. The
  // write end has to be closed before loading: a reader sees the end only when no writer is left,
  // and would otherwise wait forever.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // Opening this path gives another reader on the same pipe. The original read end must stay open
  // until then, because the path names it and it keeps the buffered bytes alive.
  auto loaded = load_config("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  EXPECT_EQ(loaded, with_api({}));
}

// Existence alone decides the choice. Once a candidate exists, failing to read or decode it ends
// the search with nullopt, even if a good file follows.
TEST(LoadConfigFromCandidates, TheFirstThatExistsIsChosenAndNoOther) {
  TempDir dir;
  const std::string good = dir.write("good.toml", WITH_SINK);
  const Config good_config = with_sinks({text_file("stdout")});
  fs::create_directory(dir.path() / "a-directory");
  // The target is never created, so the link itself exists but following it fails.
  fs::create_symlink(dir / "nowhere", dir.path() / "dangling");
  fs::create_symlink(good, dir.path() / "link-to-good");

  struct Row {
    std::string what;
    std::vector<std::string> candidates;
    std::optional<Config> expected;
  };
  // Rows expecting nullopt despite a good second candidate prove that there is no fallback.
  // /dev/null exists and reads as empty text, which decodes to the defaults.
  const std::vector<Row> rows = {
      {"none exists", {dir / "a", dir / "b", dir / "c"}, std::nullopt},
      {"first missing", {dir / "missing", good}, good_config},
      {"dangling link passed over", {dir / "dangling", good}, good_config},
      {"a link is followed", {dir / "link-to-good", dir / "missing"}, good_config},
      {"third chosen", {dir / "a", dir / "b", good}, good_config},
      {"a directory is chosen, then unreadable", {dir / "a-directory", good}, std::nullopt},
      {"a bad file is chosen", {dir.write("bad.toml", "[api]\n"), good}, std::nullopt},
      {"a device is chosen", {"/dev/null", good}, default_config()},
      {"a missing directory on the way", {dir / "missing/config.toml", good}, good_config},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(load_config_from_candidates(row.candidates), row.expected) << row.what;
  }
}

TEST(ConfigCandidates, SystemFilesThenTheShareFolderBesideTheExecutable) {
  // The test binary's location varies, so the expected path is built from it at run time. For /b/t
  // it is "/b/../share/varuzova/config.toml"; the strings are compared as they are, so the ".."
  // must stay unresolved.
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  const std::vector<std::string> expected = {
      "/var/config/varuzova/config.toml",
      "/etc/varuzova/config.toml",
      executable.parent_path().string() + "/../share/varuzova/config.toml",
  };
  EXPECT_EQ(config_candidates(), expected);
}

}  // namespace
}  // namespace varuzova
