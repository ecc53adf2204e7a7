// The looks at an input of input.h on both systems: a file, a pipe with data, an end and a writer
// that comes late. Under Wine the pipe is a Windows pipe looked at with PeekNamedPipe.
#include "platform/input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/pipe.h"

namespace lvg::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads once into a buffer larger than anything written; the count, or -1.
ptrdiff_t readOnce(const File& f) {
  char buf[64];
  return readSome(f.get(), buf, sizeof buf);
}

TEST(Input, FileIsReadableAtOnce) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("lvg-input-test-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::ofstream(path, std::ios::binary) << "abc";
  File f = openForReading(DirRef::workingDirectory(), path.string(), {.nonBlocking = true});
  ASSERT_TRUE(f);
  EXPECT_FALSE(readsWait(f.get()));
  const InputEvents events = pollInput(f.get(), 0ms, -1);
  EXPECT_TRUE(events.data);
  EXPECT_FALSE(events.unservable);
  EXPECT_EQ(readOnce(f), 3);
  f.reset();
  std::filesystem::remove(path);
}

// Each step of a pipe's life: what a look finds, then what a read of it gets (none: no read).
TEST(Input, PipeReportsDataThenTheEnd) {
  testing::Pipe p;
  ASSERT_TRUE(p.open());
  EXPECT_TRUE(readsWait(p.reader.get()));
  struct Step {
    const char* what;
    const char* write;  // written before the look
    bool closeWriter;   // after the write
    bool any;
    bool hangUp;
    ptrdiff_t read;  // -2: no read
  } steps[] = {
      {"empty", "", false, false, false, -2},
      {"two bytes", "ab", false, true, false, 2},
      {"empty again", "", false, false, false, -2},
      {"one byte, then the writer goes", "c", true, true, false, 1},
      {"the end", "", false, true, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (*s.write != '\0') {
      ASSERT_TRUE(p.write(s.write));
    }
    if (s.closeWriter) {
      p.writer.reset();
    }
    const InputEvents events = pollInput(p.reader.get(), 20ms, -1);
    EXPECT_EQ(events.any(), s.any);
    EXPECT_FALSE(events.unservable);
    // A pipe holding data reports it; its end is seen once nothing is left (POSIX poll may
    // report the hang-up with the last byte as well).
    EXPECT_EQ(events.data, s.any && !s.hangUp);
    if (s.hangUp) {
      EXPECT_TRUE(events.hangUp);
    }
    if (pollableDescriptor(p.reader.get()) >= 0) {
      EXPECT_EQ(descriptorReady(pollableDescriptor(p.reader.get())), s.any);
    }
    if (s.read != -2) {
      EXPECT_EQ(readOnce(p.reader), s.read);
    }
  }
}

// A look that waits sees bytes written while it waits, long before its own end.
TEST(Input, WaitEndsWhenTheWriterWrites) {
  testing::Pipe p;
  ASSERT_TRUE(p.open());
  std::thread writer([&p] {
    std::this_thread::sleep_for(50ms);
    p.write("x");
  });
  const auto start = Clock::now();
  const InputEvents events = pollInput(p.reader.get(), 20s, -1);
  const auto waited = Clock::now() - start;
  writer.join();
  EXPECT_TRUE(events.data);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(readOnce(p.reader), 1);
}

#if !defined(_WIN32)
// The cancellation's descriptor ends a wait on an input with nothing in it.
TEST(Input, WakeDescriptorEndsTheWait) {
  testing::Pipe input;
  testing::Pipe wake;
  ASSERT_TRUE(input.open());
  ASSERT_TRUE(wake.open());
  ASSERT_TRUE(wake.write("w"));
  const auto start = Clock::now();
  const InputEvents events = pollInput(input.reader.get(), 20s, wake.reader.get());
  EXPECT_FALSE(events.any());
  EXPECT_LT(Clock::now() - start, 10s);
}
#endif

}  // namespace
}  // namespace lvg::platform
