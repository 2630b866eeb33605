// The file operations of the filesystem tools on a temporary workspace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helvane/fs/WorkspaceFs.h"
#include "helvane/tests/fs_tools_fixture.h"
#include "testsupport/tempdir.h"

namespace fstest {
namespace {

// Each operation runs with the kernel keeping lookups below the workspace, and with the open that
// checks each step itself (kernels without openat2).
class FsOpsTest : public WorkspaceTest, public ::testing::WithParamInterface<bool> {
 protected:
  // true picks the kernel-confined open and false the checked one; TearDown sets the shared choice
  // back to the kernel.
  void SetUp() override { TWorkspaceFs::UseKernelConfinement(GetParam()); }
  void TearDown() override { TWorkspaceFs::UseKernelConfinement(true); }
};

TEST_P(FsOpsTest, WriteThenReadRoundTrip) {
  // The content is 6 bytes: h, one two-byte sequence, and llo.
  TJson written = tools.WriteFile({{"path", "a/b/c.txt"}, {"content", "h\xC3\xA9llo"}});
  EXPECT_EQ(JsonToText(written), R"({ "path" : "a/b/c.txt", "bytes_written" : 6 })");
  TJson read = tools.ReadFile({{"path", "a/b/c.txt"}});
  EXPECT_EQ(JsonToText(read), "{ \"path\" : \"a/b/c.txt\", \"content\" : \"h\xC3\xA9llo\", \"offset\" : 0, "
                              "\"bytes_read\" : 6, \"file_size\" : 6, \"truncated\" : false }");

  // Overwriting truncates; a missing content writes an empty file.
  tools.WriteFile({{"path", "a/b/c.txt"}, {"content", "x"}});
  EXPECT_EQ(Read("a/b/c.txt"), "x");
  tools.WriteFile({{"path", "empty.txt"}});
  EXPECT_EQ(Read("empty.txt"), "");

  // With create_directories false, a missing parent is an error that gives the full path and the
  // system's message.
  EXPECT_EQ(ErrorOf([&] { tools.WriteFile({{"path", "p/q/r.txt"}, {"content", "x"}, {"create_directories", false}}); }),
            "Could not create file " + Ws("p/q/r.txt") + ": No such file or directory");
  // a is now the folder made by the first write, so writing it as a file fails.
  EXPECT_EQ(ErrorOf([&] { tools.WriteFile({{"path", "a"}, {"content", "x"}}); }),
            "Could not create file " + Ws("a") + ": Is a directory");
}

TEST_P(FsOpsTest, DanglingLinkInsideIsAMissingFileNotAnEscape) {
  // A link inside the workspace to a file that does not exist yet.
  Link("notes/today.txt", "today");
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "today"}}); }), "File not found: " + Ws("today"));
  // A step through a dangling link is also a missing path, not an escape.
  EXPECT_EQ(ErrorOf([&] { tools.StatPath({{"path", "today/x"}}); }), "Path not found: " + Ws("today/x"));
  // Creates notes, so the folder the link points into exists for the write.
  temp.write("ws/notes/.keep", "");
  if (!GetParam()) {
    // Without the kernel's help a file is only created in a folder that was checked first.
    EXPECT_EQ(ErrorOf([&] { tools.WriteFile({{"path", "today"}, {"content", "x"}}); }),
              "Could not create file " + Ws("today") + ": No such file or directory");
    return;
  }
  // The kernel-confined open follows the inside link and creates its target.
  tools.WriteFile({{"path", "today"}, {"content", "written through the link"}});
  EXPECT_EQ(Read("notes/today.txt"), "written through the link");
}

TEST_P(FsOpsTest, ReadOffsetsLimitsAndErrors) {
  temp.write("ws/four.txt", "abcd");
  temp.write("ws/ten.txt", "0123456789");
  // Each case gives the file, the offset and limit asked, the expected content, the reported
  // offset and the truncated flag.
  const struct {
    const char* path;
    int64_t offset;
    int64_t limit;
    const char* content;
    int64_t offsetOut;
    bool truncated;
  } cases[] = {
      {"four.txt", 10, 5, "", 4, false},
      {"four.txt", 1, 2, "bc", 1, true},
      {"ten.txt", 0, 2, "01", 0, true},
      {"ten.txt", 8, 100, "89", 8, false},
      {"ten.txt", 0, 10, "0123456789", 0, false},
  };
  // An offset past the end is reported as the file size, 4 for four.txt, with empty content.
  // truncated says whether bytes remain after the window, as with bc, where d is left over.
  for (const auto& c : cases) {
    TJson r = tools.ReadFile({{"path", c.path}, {"offset", c.offset}, {"limit", c.limit}});
    EXPECT_EQ(r["content"], c.content) << c.path << " " << c.offset;
    EXPECT_EQ(r["offset"], c.offsetOut) << c.path << " " << c.offset;
    EXPECT_EQ(r["truncated"], c.truncated) << c.path << " " << c.offset;
  }
  // Numbers beyond the 64-bit range are as far out as they look, not the default.
  TJson far = tools.ReadFile({{"path", "ten.txt"}, {"offset", 1e30}, {"limit", 18446744073709551615ULL}});
  // The offset 1e30 arrives as a floating number and ends at the file size, 10. The limit is the
  // largest unsigned 64-bit value.
  EXPECT_EQ(far["offset"], 10);
  EXPECT_EQ(far["bytes_read"], 0);
  EXPECT_EQ(tools.ReadFile({{"path", "ten.txt"}, {"limit", 1e30}})["content"], "0123456789");
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "ten.txt"}, {"offset", -1e30}}); }), "offset must be >= 0");
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "ten.txt"}, {"offset", -1}}); }), "offset must be >= 0");
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "ten.txt"}, {"limit", 0}}); }), "limit must be >= 1");
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "missing.txt"}}); }), "File not found: " + Ws("missing.txt"));
  // The workspace root is a folder, so reading it gives not found, reported with the root path
  // itself.
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "."}}); }), "File not found: " + root);
  // A path that goes through a regular file as if it were a folder is not found.
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "four.txt/x"}}); }), "File not found: " + Ws("four.txt/x"));
}

TEST_P(FsOpsTest, FifosAreRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(Ws("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf([&] { tools.ReadFile({{"path", "pipe"}}); }), "Not a regular file: " + Ws("pipe"));
  EXPECT_EQ(ErrorOf([&] { tools.SearchFiles({{"path", "pipe"}, {"query", "x"}}); }),
            "Not a regular file: " + Ws("pipe"));
  EXPECT_EQ(ErrorOf([&] { tools.CopyFilePath({{"source", "pipe"}, {"target", "copy"}}); }),
            "Not a regular file: " + Ws("pipe"));
  EXPECT_EQ(ErrorOf([&] { tools.ReplaceText({{"path", "pipe"}, {"old_text", "x"}}); }),
            "Not a regular file: " + Ws("pipe"));
  // Listing a FIFO reports it as a missing folder rather than as the wrong kind.
  EXPECT_EQ(ErrorOf([&] { tools.ListDirectory({{"path", "pipe"}}); }), "Directory not found: " + Ws("pipe"));
  EXPECT_EQ(ErrorOf([&] { tools.WriteFile({{"path", "pipe"}, {"content", "x"}}); }), "Not a regular file: " + Ws("pipe"));
  temp.write("ws/src.txt", "x");
  EXPECT_EQ(ErrorOf([&] { tools.CopyFilePath({{"source", "src.txt"}, {"target", "pipe"}}); }),
            "Not a regular file: " + Ws("pipe"));
  // A folder search passes the FIFO by.
  EXPECT_EQ(tools.SearchFiles({{"query", "x"}})["results"].size(), 1u);
}

// A program waiting on a named pipe in the workspace must not be woken by the tools: they look at
// the entry's kind before opening it.
TEST_P(FsOpsTest, FifosAreNeverOpened) {
  // to_read gets a writer waiting in open, and to_write gets a reader, so any tool that opens
  // either one lets a thread through.
  ASSERT_EQ(mkfifo(Ws("to_read").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Ws("to_write").c_str(), 0600), 0);
  // A link to the FIFO must not get it opened either.
  Link("to_read", "link_to_fifo");
  temp.write("ws/src.txt", "x");
  std::atomic<bool> writerOpened{false};
  std::atomic<bool> readerOpened{false};
  // Thread ids for /proc/self/task/<tid>/syscall, whose first field is the number of the syscall a
  // blocked thread is in.
  std::atomic<pid_t> writerTid{0};
  std::atomic<pid_t> readerTid{0};
  // Each blocks in open(2) until a peer opens the other end.
  std::thread writer([&] {
    writerTid = gettid();
    int fd = open(Ws("to_read").c_str(), O_WRONLY);
    writerOpened = true;
    if (fd >= 0) close(fd);
  });
  std::thread reader([&] {
    readerTid = gettid();
    int fd = open(Ws("to_write").c_str(), O_RDONLY);
    readerOpened = true;
    if (fd >= 0) close(fd);
  });
  // Wait until both threads sit in open(2).
  const auto InOpen = [](pid_t tid) {
    if (tid == 0) return false;
    std::string call = ambtest::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // rfind from position 0 tests for a prefix; the trailing space keeps a longer number from
    // matching.
    return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
  };
  // Waits at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !(InOpen(writerTid) && InOpen(readerTid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto Attempt = [](auto call) {
    try {
      call();
    } catch (const std::exception&) {
    }
  };
  // Covers the whole-workspace search, the named FIFO searches, read, replace and copy from
  // to_read, and write and copy onto to_write; errors are ignored.
  Attempt([&] { tools.SearchFiles({{"query", "x"}}); });
  Attempt([&] { tools.SearchFiles({{"path", "to_read"}, {"query", "x"}}); });
  Attempt([&] { tools.SearchFiles({{"path", "link_to_fifo"}, {"query", "x"}}); });
  Attempt([&] { tools.ReadFile({{"path", "to_read"}}); });
  Attempt([&] { tools.ReplaceText({{"path", "to_read"}, {"old_text", "x"}}); });
  Attempt([&] { tools.CopyFilePath({{"source", "to_read"}, {"target", "copy.txt"}}); });
  Attempt([&] { tools.WriteFile({{"path", "to_write"}, {"content", "x"}}); });
  Attempt([&] { tools.CopyFilePath({{"source", "src.txt"}, {"target", "to_write"}}); });
  // Gives a thread woken by a tool time to set its flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(writerOpened) << "a tool opened the pipe for reading";
  EXPECT_FALSE(readerOpened) << "a tool opened the pipe for writing";
  // Release both threads.
  close(open(Ws("to_read").c_str(), O_RDONLY | O_NONBLOCK));
  int keep = open(Ws("to_read").c_str(), O_RDONLY | O_NONBLOCK);
  for (int i = 0; i < 500 && !writerOpened; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(keep);
  int w = -1;
  for (int i = 0; i < 500 && !readerOpened; ++i) {
    // A nonblocking write open of a FIFO fails with ENXIO while no reader has it open, so it is
    // retried until it succeeds.
    if (w < 0) w = open(Ws("to_write").c_str(), O_WRONLY | O_NONBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (w >= 0) close(w);
  // Joining works only once both blocked opens have been released.
  writer.join();
  reader.join();
}

TEST_P(FsOpsTest, ReadLimitIsCappedAtSixteenMebibytes) {
  // ftruncate makes a sparse file of kMaximumReadBytes + 100 bytes without writing any data.
  int fd = open(Ws("sparse.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, TFsTools::kMaximumReadBytes + 100), 0);
  close(fd);
  // A limit of 2^40 is cut to kMaximumReadBytes, leaving 100 bytes unread, so truncated is true.
  TJson r = tools.ReadFile({{"path", "sparse.bin"}, {"limit", int64_t{1} << 40}});
  EXPECT_EQ(r["bytes_read"], TFsTools::kMaximumReadBytes);
  EXPECT_EQ(r["truncated"], true);
}

TEST_P(FsOpsTest, CutReadsEndOnCharacterBoundaries) {
  // Reading on from offset + bytes_read puts the text back together for every limit, also for limits
  // shorter than the character at the window's start, which then comes whole.
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"euro", "\xE2\x82\xAC"},
      {"emoji", "\xF0\x9F\x98\x80"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xE2\x82\xAC\xC3\xA9"},  // 1, 2, 3, 4 bytes
  };
  for (const auto& t : texts) {
    temp.write("ws/utf8.txt", t.text);
    // Limits from 1 to 7 give windows shorter than, equal to and longer than each character.
    for (int64_t limit = 1; limit <= 7; ++limit) {
      const std::string label = std::string(t.name) + " limit " + std::to_string(limit);
      std::string joined;
      int64_t offset = 0;
      // guard stops the loop after 50 reads if the offset stops advancing.
      for (int guard = 0; guard < 50 && offset < static_cast<int64_t>(t.text.size()); ++guard) {
        TJson r = tools.ReadFile({{"path", "utf8.txt"}, {"offset", offset}, {"limit", limit}});
        const std::string chunk = r["content"];
        ASSERT_FALSE(chunk.empty()) << label;
        // The serialized chunk must not contain this three-byte sequence, which the message ties
        // to a character that was cut.
        EXPECT_EQ(JsonToText(chunk).find("\xEF\xBF\xBD"), std::string::npos) << label << ": cut inside a character";
        EXPECT_EQ(r["bytes_read"], static_cast<int64_t>(chunk.size())) << label;
        // Beyond the limit only by the rest of one character.
        EXPECT_LE(static_cast<int64_t>(chunk.size()), std::max<int64_t>(limit, 4)) << label;
        // truncated must be true exactly when bytes are left after this chunk.
        EXPECT_EQ(r["truncated"], offset + static_cast<int64_t>(chunk.size()) < static_cast<int64_t>(t.text.size()))
            << label;
        joined += chunk;
        offset += r["bytes_read"].get<int64_t>();
      }
      EXPECT_EQ(joined, t.text) << label;
    }
  }
  // In mixed, the 4-byte character starts at offset 6, after characters of 1, 2 and 3 bytes; a
  // limit of 1 returns all 4 bytes.
  const TJson emoji = tools.ReadFile({{"path", "utf8.txt"}, {"offset", 6}, {"limit", 1}});
  EXPECT_EQ(emoji["content"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(emoji["bytes_read"], 4);
  // A read that begins inside a character makes progress over its rest.
  EXPECT_EQ(tools.ReadFile({{"path", "utf8.txt"}, {"offset", 7}, {"limit", 1}})["bytes_read"], 1);
  // Bytes that are no UTF-8 are cut as asked; a character cut short by the end of the file is the file's rest.
  temp.write("ws/binary.bin", std::string("\xFF\xFE\xC3\x00\x01", 5));
  EXPECT_EQ(tools.ReadFile({{"path", "binary.bin"}, {"limit", 3}})["bytes_read"], 3);
  temp.write("ws/lead.bin", "\xE2" "ab");
  // A lone lead byte followed by plain bytes is cut at the limit of 1.
  EXPECT_EQ(tools.ReadFile({{"path", "lead.bin"}, {"limit", 1}})["bytes_read"], 1);
  temp.write("ws/short.bin", "\xF0\x9F\x98");
  const TJson rest = tools.ReadFile({{"path", "short.bin"}, {"limit", 2}});
  // Three bytes of a 4-byte character end the file: a limit of 2 returns all 3, and nothing is
  // left.
  EXPECT_EQ(rest["bytes_read"], 3);
  EXPECT_EQ(rest["truncated"], false);
}

TEST_P(FsOpsTest, ReplaceCountsNonOverlappingOccurrences) {
  temp.write("ws/a.txt", "aaaa");
  // aaaa holds aa twice without overlap, at 0 and 2, and the default expected count is 1, so
  // nothing is written.
  EXPECT_EQ(ErrorOf([&] { tools.ReplaceText({{"path", "a.txt"}, {"old_text", "aa"}, {"new_text", "b"}}); }),
            "Expected 1 occurrence(s), found 2");
  EXPECT_EQ(Read("a.txt"), "aaaa");
  // Both matches, replaced with bcd, give bcdbcd.
  TJson r = tools.ReplaceText({{"path", "a.txt"}, {"old_text", "aa"}, {"new_text", "bcd"}, {"expected_occurrences", 2}});
  EXPECT_EQ(JsonToText(r), R"({ "path" : "a.txt", "replacements" : 2 })");
  EXPECT_EQ(Read("a.txt"), "bcdbcd");
  // An expected count of 0 with no match succeeds and leaves the file as it is.
  r = tools.ReplaceText({{"path", "a.txt"}, {"old_text", "zz"}, {"new_text", "y"}, {"expected_occurrences", 0}});
  EXPECT_EQ(r["replacements"], 0);
  EXPECT_EQ(Read("a.txt"), "bcdbcd");
  // Matching is case-sensitive: bcdbcd has no B.
  EXPECT_EQ(ErrorOf([&] { tools.ReplaceText({{"path", "a.txt"}, {"old_text", "B"}, {"new_text", "x"}}); }),
            "Expected 1 occurrence(s), found 0");
  // A count the file cannot match is never cut down to one it does match.
  EXPECT_EQ(ErrorOf([&] {
              // cdb occurs once in bcdbcd. 4294967297 is 2^32 + 1, which kept in 32 bits would be
              // 1 and would match.
              tools.ReplaceText({{"path", "a.txt"}, {"old_text", "cdb"}, {"new_text", "x"},
                                 {"expected_occurrences", 4294967297LL}});
            }),
            "Expected 4294967297 occurrence(s), found 1");
  EXPECT_EQ(ErrorOf([&] {
              // 1e20 is beyond the signed 64-bit range and is reported as the largest signed
              // 64-bit value.
              tools.ReplaceText({{"path", "a.txt"}, {"old_text", "cdb"}, {"new_text", "x"}, {"expected_occurrences", 1e20}});
            }),
            "Expected 9223372036854775807 occurrence(s), found 1");
  EXPECT_EQ(Read("a.txt"), "bcdbcd");
  // Leaving out old_text counts as empty.
  EXPECT_EQ(ErrorOf([&] { tools.ReplaceText({{"path", "a.txt"}, {"new_text", "x"}}); }), "old_text must not be empty");
  EXPECT_EQ(ErrorOf([&] { tools.ReplaceText({{"path", "nope.txt"}, {"old_text", "a"}}); }),
            "File not found: " + Ws("nope.txt"));
}

TEST_P(FsOpsTest, ReplaceRefusesAFileTooLargeToHoldInMemory) {
  // Sparse: no disk space, but reading it whole would take the memory.
  const std::string path = temp.write("ws/huge.log", "needle");
  // kMaximumReplaceBytes + 1, shown in the message as 268435457, so the file is one byte over the
  // limit.
  ASSERT_EQ(::truncate(path.c_str(), TFsTools::kMaximumReplaceBytes + 1), 0);
  EXPECT_EQ(ErrorOf([&] { tools.ReplaceText({{"path", "huge.log"}, {"old_text", "needle"}, {"new_text", "x"}}); }),
            "File is too large to edit in place: " + Ws("huge.log") + " (268435457 bytes; at most 268435456)");
  // The refused edit left the size untouched.
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(TFsTools::kMaximumReplaceBytes + 1));
}

// Turns hits into path:line:text strings, sorted so the walk's order does not matter.
std::vector<std::string> Hits(const TJson& result) {
  std::vector<std::string> hits;
  for (const TJson& hit : result["results"]) {
    hits.push_back(hit["path"].get<std::string>() + ":" + std::to_string(hit["line"].get<int64_t>()) + ":" +
                   hit["text"].get<std::string>());
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

TEST_P(FsOpsTest, SearchMatchesLinesIgnoringAsciiCase) {
  temp.write("ws/a.txt", "Hello\r\nworld HELLO\rbye\n\nhello");
  temp.write("ws/sub/b.txt", "xhellox");
  temp.write("ws/sub/deep/c.txt", "no\n\xC3\x84pfel hello\n");
  TJson r = tools.SearchFiles({{"query", "hELLo"}});
  EXPECT_EQ(r["query"], "hELLo");
  EXPECT_EQ(Hits(r), (std::vector<std::string>{"a.txt:1:Hello", "a.txt:2:world HELLO", "a.txt:5:hello",
                                               "sub/b.txt:1:xhellox", "sub/deep/c.txt:2:\xC3\x84pfel hello"}));
  // Without recursion, only a.txt in the top folder is searched, giving its 3 hits.
  EXPECT_EQ(Hits(tools.SearchFiles({{"query", "hello"}, {"recursive", false}})).size(), 3u);
  // Searching sub includes sub/deep.
  EXPECT_EQ(Hits(tools.SearchFiles({{"path", "sub"}, {"query", "hello"}})).size(), 2u);
  EXPECT_EQ(Hits(tools.SearchFiles({{"path", "sub/b.txt"}, {"query", "HELLO"}})),
            (std::vector<std::string>{"sub/b.txt:1:xhellox"}));
  // Only ASCII letters are folded.
  EXPECT_TRUE(Hits(tools.SearchFiles({{"query", "\xC3\xA4pfel"}})).empty());

  // A missing query counts as empty.
  EXPECT_EQ(ErrorOf([&] { tools.SearchFiles({{"path", "sub"}}); }), "query must not be empty");
  EXPECT_EQ(ErrorOf([&] { tools.SearchFiles({{"path", "gone"}, {"query", "x"}}); }), "Path not found: " + Ws("gone"));
}

TEST_P(FsOpsTest, SearchResultLimitsAndLargeFiles) {
  std::string many;
  for (int i = 0; i < 1500; ++i) many += "hit\n";
  temp.write("ws/many.txt", many);
  const struct {
    int64_t asked;
    size_t got;
  } limits[] = {{0, 1}, {-5, 1}, {7, 7}, {5000, 1000}};
  // Asked counts below 1 become 1, and counts above 1000, 1e30 included, become 1000.
  for (const auto& l : limits) {
    EXPECT_EQ(tools.SearchFiles({{"query", "hit"}, {"max_results", l.asked}})["results"].size(), l.got) << l.asked;
  }
  EXPECT_EQ(tools.SearchFiles({{"query", "hit"}, {"max_results", 1e30}})["results"].size(), 1000u);
  // A 3 MiB file is skipped by the walk but searched when named.
  temp.write("ws/big/large.txt", std::string(3 * 1024 * 1024, 'x') + "\nneedle\n");
  // The walk over the workspace skips the 3 MiB file, so the needle after its text is not found.
  EXPECT_TRUE(Hits(tools.SearchFiles({{"query", "needle"}})).empty());
  EXPECT_EQ(Hits(tools.SearchFiles({{"path", "big/large.txt"}, {"query", "needle"}})),
            (std::vector<std::string>{"big/large.txt:2:needle"}));
}

TEST_P(FsOpsTest, SearchStreamsVeryLongLines) {
  // The query straddles the read buffer's edge and lies far beyond the text kept for the hit.
  std::string line = std::string(65534, 'a') + "\xE2\x82\xAC" + std::string(200000, 'b') + "NeedLE" + "tail";
  temp.write("ws/long/line.txt", "first\n" + line + "\nlast needle\n");
  // The 3-byte character starts at byte 65534, so keeping whole characters ends the kept text
  // right there. needle is matched more than 200000 bytes later, ignoring case.
  TJson r = tools.SearchFiles({{"path", "long"}, {"query", "needle"}});
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["line"], 2);
  std::string text = r["results"][0]["text"];
  EXPECT_LE(text.size(), TFsTools::kMaximumLineTextBytes);
  EXPECT_TRUE(text == line.substr(0, 65534)) << "the kept text ends before a cut character: " << text.size();
  EXPECT_EQ(r["results"][1]["line"], 3);
}

TEST_P(FsOpsTest, SearchSkipsLinkedFoldersAndLinksOut) {
  // self and again both lead to the workspace, loop to itself, to_real to a folder and
  // to_inside.txt to a file inside; the two last links lead outside.
  temp.write("ws/real/inside.txt", "hello inside\n");
  Link(".", "self");
  Link("self", "again");
  Link("loop", "loop");
  Link("real", "to_real");
  Link("real/inside.txt", "to_inside.txt");
  Link(outside, "to_outside_dir");
  Link(outside + "/secret.txt", "to_outside_file");
  TJson r = tools.SearchFiles({{"query", "hello"}});
  // Only real/inside.txt and the file link to it match: linked folders are not walked and links
  // out give nothing, so self and again add no repeats.
  EXPECT_EQ(Hits(r), (std::vector<std::string>{"real/inside.txt:1:hello inside", "to_inside.txt:1:hello inside"}));
}

TEST_P(FsOpsTest, StatReportsKindsAndAttributes) {
  temp.write("ws/file.txt", "12345");
  temp.write("ws/.hidden", "");
  temp.write("ws/..dots", "");
  temp.write("ws/dir/x", "");
  temp.write("ws/readonly.txt", "r");
  chmod(Ws("readonly.txt").c_str(), 0444);
  mkfifo(Ws("fifo").c_str(), 0600);
  Link("file.txt", "link_file");
  Link("dir", "link_dir");
  Link(outside, "link_outside_dir");
  // Compared with file.txt's 0x20, a folder adds 0x10, .hidden adds 0x02, read-only adds 0x01, a
  // FIFO adds 0x04 and a link adds 0x400; ..dots, with two leading dots, gets no 0x02.
  const struct {
    const char* path;
    bool isDirectory;
    int64_t size;
    uint32_t attributes;
  } cases[] = {
      {"file.txt", false, 5, 0x20},         {"dir", true, 0, 0x30},
      {".", true, 0, 0x30},                 {".hidden", false, 0, 0x22},
      {"..dots", false, 0, 0x20},           {"readonly.txt", false, 1, 0x21},
      {"fifo", false, 0, 0x24},             {"link_file", false, 0, 0x420},
      {"link_dir", true, 0, 0x430},         {"link_outside_dir", false, 0, 0x420},
  };
  // A link's size is 0. It is a folder only when its target is a folder inside the workspace, so
  // link_outside_dir is not a folder.
  for (const auto& c : cases) {
    TJson r = tools.StatPath({{"path", c.path}});
    EXPECT_EQ(r["exists"], true);
    EXPECT_EQ(r["is_directory"], c.isDirectory) << c.path;
    EXPECT_EQ(r["size"], c.size) << c.path;
    EXPECT_EQ(r["attributes"], c.attributes) << c.path;
    // modified is a date and a time to the second, with no zone.
    EXPECT_TRUE(std::regex_match(r["modified"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  }
  // dir/../file.txt is reported as file.txt, and path and exists must be the first two members.
  TJson r = tools.StatPath({{"path", "dir/../file.txt"}});
  EXPECT_EQ(std::vector<std::string>({r.begin().key(), std::next(r.begin()).key()}),
            (std::vector<std::string>{"path", "exists"}));
  EXPECT_EQ(r["path"], "file.txt");
  // Members and their order as clients read them.
  const std::string stamp = R"("modified" : "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")";
  // attributes 32 in the text is 0x20.
  EXPECT_TRUE(std::regex_match(JsonToText(r), std::regex(R"(\{ "path" : "file\.txt", "exists" : true, )"
                                                         R"("is_directory" : false, "size" : 5, )" + stamp +
                                                         R"(, "attributes" : 32 \})")))
      << JsonToText(r);
  // A listing entry has name, path, is_directory, size and modified, in that order.
  EXPECT_TRUE(std::regex_match(JsonToText(tools.ListDirectory({{"path", "dir"}})),
                               std::regex(R"(\{ "path" : "dir", "entries" : \[\{ "name" : "x", "path" : "dir/x", )"
                                          R"("is_directory" : false, "size" : 0, )" + stamp + R"( \}\] \})")))
      << JsonToText(tools.ListDirectory({{"path", "dir"}}));
  EXPECT_EQ(ErrorOf([&] { tools.StatPath({{"path", "nothing"}}); }), "Path not found: " + Ws("nothing"));
}

TEST_P(FsOpsTest, ListShowsEntriesWithLinksToFoldersAsFolders) {
  temp.write("ws/d/f.txt", "123");
  temp.write("ws/d/sub/x", "");
  // d/to_sub is a relative link to its sibling sub.
  Link("sub", "d/to_sub");
  TJson r = tools.ListDirectory({{"path", "d"}});
  EXPECT_EQ(r["path"], "d");
  std::vector<std::string> seen;
  for (const TJson& e : r["entries"]) {
    seen.push_back(e["name"].get<std::string>() + "|" + e["path"].get<std::string>() + "|" +
                   (e["is_directory"].get<bool>() ? "dir" : "file") + "|" + std::to_string(e["size"].get<int64_t>()));
  }
  std::sort(seen.begin(), seen.end());
  // The link to a folder is listed as a folder with size 0, like the folder itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"f.txt|d/f.txt|file|3", "sub|d/sub|dir|0", "to_sub|d/to_sub|dir|0"}));
  // With no path, the workspace root is listed and reported as '.'.
  EXPECT_EQ(tools.ListDirectory(TJson::object())["path"], ".");
  // A file, like a missing name, is not a folder that can be listed.
  EXPECT_EQ(ErrorOf([&] { tools.ListDirectory({{"path", "d/f.txt"}}); }), "Directory not found: " + Ws("d/f.txt"));
  EXPECT_EQ(ErrorOf([&] { tools.ListDirectory({{"path", "nope"}}); }), "Directory not found: " + Ws("nope"));
}

TEST_P(FsOpsTest, CreateDirectoryMakesTreesAndAcceptsExistingFolders) {
  EXPECT_EQ(JsonToText(tools.MakeDirectory({{"path", "x/y/z"}})), R"({ "path" : "x/y/z", "created" : true })");
  struct stat info;
  EXPECT_EQ(stat(Ws("x/y/z").c_str(), &info), 0);
  // Making a folder that already exists still reports created as true.
  EXPECT_EQ(tools.MakeDirectory({{"path", "x/y"}})["created"], true);
  temp.write("ws/file", "");
  // A file in the way, at the path or as a parent, is an error that names the full path.
  EXPECT_EQ(ErrorOf([&] { tools.MakeDirectory({{"path", "file"}}); }), "Could not create directory: " + Ws("file"));
  EXPECT_EQ(ErrorOf([&] { tools.MakeDirectory({{"path", "file/sub"}}); }),
            "Could not create directory: " + Ws("file/sub"));
}

TEST_P(FsOpsTest, MoveRenamesAndNeverReplaces) {
  temp.write("ws/a.txt", "A");
  temp.write("ws/b.txt", "B");
  EXPECT_EQ(JsonToText(tools.MovePath({{"source", "a.txt"}, {"target", "n/e/w.txt"}})),
            R"({ "source" : "a.txt", "target" : "n/e/w.txt", "moved" : true })");
  EXPECT_EQ(Read("n/e/w.txt"), "A");
  // n/e/w.txt exists now, so moving b.txt onto it fails and both files keep their content.
  EXPECT_EQ(ErrorOf([&] { tools.MovePath({{"source", "b.txt"}, {"target", "n/e/w.txt"}}); }),
            "Could not move " + Ws("b.txt") + " to " + Ws("n/e/w.txt"));
  EXPECT_EQ(Read("b.txt"), "B");
  EXPECT_EQ(Read("n/e/w.txt"), "A");
  EXPECT_EQ(ErrorOf([&] { tools.MovePath({{"source", "gone"}, {"target", "x"}}); }),
            "Could not move " + Ws("gone") + " to " + Ws("x"));
  // Moving the workspace root itself fails.
  EXPECT_EQ(ErrorOf([&] { tools.MovePath({{"source", "."}, {"target", "x"}}); }),
            "Could not move " + root + " to " + Ws("x"));
  // A link is moved as a link.
  Link(outside + "/secret.txt", "out_link");
  tools.MovePath({{"source", "out_link"}, {"target", "moved_link"}});
  // One byte is kept free, so the text read stays NUL-terminated.
  char target[512] = {};
  ASSERT_GT(readlink(Ws("moved_link").c_str(), target, sizeof target - 1), 0);
  // The moved link still holds its absolute target outside.
  EXPECT_EQ(std::string(target), outside + "/secret.txt");
}

TEST_P(FsOpsTest, CopyCopiesAndRefusesToCopyAFileOntoItself) {
  temp.write("ws/src.txt", "content");
  EXPECT_EQ(JsonToText(tools.CopyFilePath({{"source", "src.txt"}, {"target", "new/dst.txt"}})),
            R"({ "source" : "src.txt", "target" : "new/dst.txt", "bytes_copied" : 7 })");
  EXPECT_EQ(Read("new/dst.txt"), "content");
  temp.write("ws/long.txt", "a much longer old content");
  // Copying over a longer file leaves exactly the source's content.
  tools.CopyFilePath({{"source", "src.txt"}, {"target", "long.txt"}});
  EXPECT_EQ(Read("long.txt"), "content");

  // hard.txt and soft.txt both reach src.txt's data, one by hard link and one by symlink.
  ASSERT_EQ(link(Ws("src.txt").c_str(), Ws("hard.txt").c_str()), 0);
  Link("src.txt", "soft.txt");
  const struct {
    const char* given;
    const char* resolved;
  } same[] = {{"src.txt", "src.txt"}, {"./src.txt", "src.txt"}, {"hard.txt", "hard.txt"}, {"soft.txt", "soft.txt"}};
  // Every target reaches src.txt's data. The error names the target in workspace form, with
  // ./src.txt becoming src.txt, and src.txt is left whole.
  for (const auto& s : same) {
    EXPECT_EQ(ErrorOf([&] { tools.CopyFilePath({{"source", "src.txt"}, {"target", s.given}}); }),
              "Source and target are the same file: " + Ws(s.resolved))
        << s.given;
    EXPECT_EQ(Read("src.txt"), "content") << s.given;
  }
  EXPECT_EQ(ErrorOf([&] { tools.CopyFilePath({{"source", "none"}, {"target", "x"}}); }), "File not found: " + Ws("none"));
  // new is a folder, so as a source it is not found as a file.
  EXPECT_EQ(ErrorOf([&] { tools.CopyFilePath({{"source", "new"}, {"target", "x"}}); }), "File not found: " + Ws("new"));
}

TEST_P(FsOpsTest, DeleteRemovesFilesEmptyFoldersAndLinksOnly) {
  temp.write("ws/f.txt", "x");
  temp.write("ws/full/x", "x");
  mkdir(Ws("empty").c_str(), 0755);
  Link(outside + "/secret.txt", "link_to_secret");
  Link(outside, "link_to_outside");
  Link(outside + "/missing", "dangling");
  const auto before = OutsideSnapshot();
  // Each deleted link goes, not what it points at; the dangling link is removed too.
  for (const char* path : {"f.txt", "empty", "link_to_secret", "link_to_outside", "dangling"}) {
    EXPECT_EQ(JsonToText(tools.DeletePath({{"path", path}})),
              std::string(R"({ "path" : ")") + path + R"(", "deleted" : true })");
    struct stat info;
    EXPECT_NE(lstat(Ws(path).c_str(), &info), 0) << path;
  }
  EXPECT_EQ(OutsideSnapshot(), before);
  // A folder that still has entries is refused.
  EXPECT_EQ(ErrorOf([&] { tools.DeletePath({{"path", "full"}}); }), "Could not delete path: " + Ws("full"));
  EXPECT_EQ(ErrorOf([&] { tools.DeletePath({{"path", "."}}); }), "Workspace root cannot be deleted");
  // full/.. resolves to the root and is refused the same way.
  EXPECT_EQ(ErrorOf([&] { tools.DeletePath({{"path", "full/.."}}); }), "Workspace root cannot be deleted");
  EXPECT_EQ(ErrorOf([&] { tools.DeletePath({{"path", "gone"}}); }), "Path not found: " + Ws("gone"));
  // A second tools object over the same root, with deletes off; the file must still be there after
  // its refusal.
  TFsTools noDelete(root, false);
  EXPECT_EQ(ErrorOf([&] { noDelete.DeletePath({{"path", "full/x"}}); }), "Delete operations are disabled by configuration");
  EXPECT_EQ(Read("full/x"), "x");
}

INSTANTIATE_TEST_SUITE_P(Opens, FsOpsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Checked"; });

}  // namespace
}  // namespace fstest
