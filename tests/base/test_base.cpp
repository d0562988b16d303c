/*
 * Checks the zeq base library: the item queue, memory stream, JSON object, system helpers and
 * main-thread hand-off. The queue tests share one probe type that counts destructor calls, so
 * ownership shows up as a number. Each test builds its own objects and needs no order among the
 * tests. The last one runs a real second thread, which makes progress only while the test's own
 * thread pumps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zeqClasses.h"
#include "zeqJSON.h"
#include "zeqMainThread.h"
#include "zeqSysUtils.h"

using namespace zeq;

namespace {
struct Counted : TzeqQueueItemBase {
  explicit Counted(std::string id, int* freed) : TzeqQueueItemBase(std::move(id)), FFreed(freed) {}
  // Counts through a pointer, so the int must outlive the item; the tests therefore declare it
  // before the queue.
  ~Counted() override { ++*FFreed; }
  int* FFreed;
};
}  // namespace

TEST(Queue, LookupIsExactAndOwningListFreesItems) {
  int freed = 0;
  {
    TzeqQueue<Counted> q;
    q.Add(std::make_unique<Counted>("Alpha", &freed));
    q.Add(std::make_unique<Counted>("beta", &freed));
    EXPECT_EQ(q.Find("alpha"), nullptr);
    ASSERT_NE(q.Find("Alpha"), nullptr);
    EXPECT_EQ(q.IndexOf("beta"), 1);
    EXPECT_TRUE(q.Remove("Alpha"));
    EXPECT_EQ(freed, 1);
    EXPECT_FALSE(q.Remove("Alpha"));
    std::unique_ptr<Counted> taken = q.Extract("beta");
    ASSERT_TRUE(taken);
    EXPECT_EQ(q.Count(), 0);
    // Extract hands ownership to taken, so the count stays at 1 until taken dies at the closing
    // brace and makes it 2.
    EXPECT_EQ(freed, 1);
  }
  EXPECT_EQ(freed, 2);
}

TEST(Queue, NonOwningListLeavesItemsAlone) {
  int freed = 0;
  Counted a("a", &freed);
  {
    // The item lives on the stack, so a queue that deleted it would be an invalid free, not just a
    // wrong count.
    TzeqQueue<Counted> q(false);
    q.Add(&a);
    EXPECT_TRUE(q.Remove("a"));
    // Added again so that the queue is destroyed while still holding the item; Remove and the
    // destructor are both covered.
    q.Add(&a);
  }
  EXPECT_EQ(freed, 0);
}

TEST(Queue, ExtractingAnItemKeepsTheOthersInOrder) {
  // One row per place of the item taken out: the front, the back, inside.
  struct Row {
    const char* Taken;
    const char* Left;
  };
  const Row rows[] = {{"a", "bcd"}, {"d", "abc"}, {"b", "acd"}, {"c", "abd"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Taken);
    int freed = 0;
    TzeqQueue<Counted> q;
    for (const char* id : {"a", "b", "c", "d"}) q.Add(std::make_unique<Counted>(id, &freed));
    std::unique_ptr<Counted> taken = q.ExtractItem(q.Find(row.Taken));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ID(), row.Taken);
    std::string left;
    while (std::unique_ptr<Counted> item = q.ExtractFirst()) left += item->ID();
    // For row "b" the remaining items drain from the front as a, c, d, giving "acd".
    EXPECT_EQ(left, row.Left);
    EXPECT_EQ(q.ExtractFirst(), nullptr);
  }
}

TEST(MemoryStream, ReadBytesTakesWhatIsLeftFromThePosition) {
  TzeqMemoryStream stream(TBytes{1, 2, 3, 4, 5});
  EXPECT_EQ(stream.ReadBytes(2), (TBytes{1, 2}));
  EXPECT_EQ(stream.Position(), 2);
  EXPECT_EQ(stream.ReadBytes(10), (TBytes{3, 4, 5}));
  EXPECT_EQ(stream.Position(), 5);
  EXPECT_TRUE(stream.ReadBytes(1).empty());
}

TEST(JSON, KeepsMemberOrderAndTypes) {
  TzeqJSON j;
  ASSERT_TRUE(j.Parse(R"({"z":"1","a":5,"m":1.5,"b":true,"o":{"x":[1,2]},"n":null})"));
  ASSERT_EQ(j.Count(), 6);
  EXPECT_EQ(j.Names(0), "z");
  EXPECT_EQ(j.Types(1), zeqJSONNumber);
  EXPECT_FALSE(j.IsFloat(1));
  EXPECT_TRUE(j.IsFloat(2));
  EXPECT_EQ(j.Types(3), zeqJSONBoolean);
  EXPECT_EQ(j.Types(4), zeqJSONObject);
  EXPECT_EQ(j.Values(4), R"({"x":[1,2]})");
  EXPECT_EQ(j.Types(5), zeqJSONNull);
  EXPECT_EQ(j.ToString(), R"({"z":"1","a":5,"m":1.5,"b":true,"o":{"x":[1,2]},"n":null})");
  EXPECT_FALSE(j.Parse("not json"));
  // A failed parse leaves an empty object, not the members read before.
  EXPECT_EQ(j.ToString(), "{}");
  j.SetIsArray(true);
  EXPECT_EQ(j.ToString(), "[]");
  j.AddString("", "PLAIN");
  j.AddString("", std::string("\xff", 1));  // invalid UTF-8 is replaced, not raised
  EXPECT_EQ(j.ToString(), "[\"PLAIN\",\"\xEF\xBF\xBD\"]");
}

TEST(SysUtils, GuidTextAndDateTimes) {
  const std::string g = NewGuidText();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(g, NewGuidText());

  const std::int64_t ms = 1700000000123;
  EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(ms)), ms);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  // Day 0 is 1899-12-30; 1970-01-01 is day 25569 and noon adds half a day.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1970, 1, 1, 12), 25569.5);
  EXPECT_EQ(DateToStr(EncodeDateTime(2024, 2, 29, 23, 59)), "2024-02-29");
  EXPECT_EQ(FloatToStr(1.5), "1.5");
  EXPECT_EQ(Format("Invalid Format Code: %d.", 64), "Invalid Format Code: 64.");
}

TEST(MainThread, HandOffRunsOnMainThreadAndWaits) {
  EXPECT_TRUE(IsMainThread());
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> synced{false};
  std::thread worker([&] {
    EXPECT_FALSE(IsMainThread());
    SynchronizeOnMainThread([&] { ranOnMain = IsMainThread(); });
    // Set only once the synchronous call has returned, so the main thread must keep pumping until
    // then; joining first would deadlock.
    synced = true;
    QueueOnMainThread([] {});
  });
  while (!synced) DefaultMainThread().WaitAndPump(100);
  // The loop can end before the worker queues its last call. Joining first ensures that call is
  // posted before the final Pump.
  worker.join();
  DefaultMainThread().Pump();
  EXPECT_TRUE(ranOnMain);
  // On the main thread itself the call runs at once.
  int n = 0;
  QueueOnMainThread([&] { ++n; });
  EXPECT_EQ(n, 1);
}
