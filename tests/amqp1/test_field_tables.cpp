// The field tables of the list classes: every field is named as the AMQP
// standard names it, sits at its index, comes back from the wire and goes
// out again under that name, and a trace shows what the bytes carry.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "amqp1_test_util.h"
#include "zeqAMQP1_Frames.h"

namespace zeq {
namespace {

using test::Hex;
using test::ToHex;

// The AMQP names of each composite's fields, in list order.
const std::map<std::uint8_t, std::string> kNames = {
    {amqp1dcOpen,
     "container-id hostname max-frame-size channel-max idle-time-out outgoing-locales incoming-locales "
     "offered-capabilities desired-capabilities properties"},
    {amqp1dcBegin,
     "remote-channel next-outgoing-id incoming-window outgoing-window handle-max offered-capabilities "
     "desired-capabilities properties"},
    {amqp1dcAttach,
     "name handle role snd-settle-mode rcv-settle-mode source target unsettled incomplete-unsettled "
     "initial-delivery-count max-message-size offered-capabilities desired-capabilities properties"},
    {amqp1dcFlow,
     "next-incoming-id incoming-window next-outgoing-id outgoing-window handle delivery-count link-credit "
     "available drain echo properties"},
    {amqp1dcTransfer,
     "handle delivery-id delivery-tag message-format settled more rcv-settle-mode state resume aborted "
     "batchable"},
    {amqp1dcDispose, "role first last settled state batchable"},
    {amqp1dcDetach, "handle closed error"},
    {amqp1dcEnd, "error"},
    {amqp1dcClose, "error"},
    {amqp1dcError, "condition description info"},
    {amqp1dcReceived, "section-number section-offset"},
    {amqp1dcRejected, "error"},
    {amqp1dcModified, "delivery-failed undeliverable-here message-annotations"},
    {amqp1dcSource,
     "address durable expiry-policy timeout dynamic dynamic-node-properties distribution-mode filter "
     "default-outcome outcomes capabilities"},
    {amqp1dcTarget, "address durable expiry-policy timeout dynamic dynamic-node-properties capabilities"},
    {amqp1dcSaslInit, "mechanism initial-response hostname"},
    {amqp1dcSaslChallenge, "challenge"},
    {amqp1dcSaslResponse, "response"},
    {amqp1dcSaslOutcome, "code additional-data"},
    {amqp1dcHeader, "durable priority ttl first-acquirer delivery-count"},
    {amqp1dcProperties,
     "message-id user-id to subject reply-to correlation-id content-type content-encoding "
     "absolute-expiry-time creation-time group-id group-sequence reply-to-group-id"},
    {amqp1dcCoordinator, "capabilities"},
    {amqp1dcDeclare, "global-id"},
    {amqp1dcDischarge, "txn-id fail"},
    {amqp1dcDeclared, "txn-id"},
    {amqp1dcTransactionalState, "txn-id outcome"},
};

// One value of each kind a field holds; a field takes the first that reads.
const char* const kSamples[] = {
    "a1 01 61",                       // string "a"
    "a3 01 62",                       // symbol "b"
    "a0 02 01 ff",                    // binary
    "41",                             // true
    "52 07",                          // uint 7
    "53 09",                          // ulong 9
    "50 03",                          // ubyte 3
    "60 00 05",                       // ushort 5
    "83 00 00 01 80 00 00 00 ab",     // timestamp
    "c1 07 02 a3 01 6b a1 01 76",     // map {k: "v"}
    "00 53 1d c0 05 01 a3 02 61 61",  // error {condition: "aa"}
    "00 53 28 c0 04 01 a1 01 61",     // source {address: "a"}
    "00 53 29 c0 04 01 a1 01 61",     // target {address: "a"}
    "00 53 23 c0 05 02 52 02 53 02",  // received, a delivery state with fields
    "00 53 27 c0 02 01 41",           // modified, an outcome with a field
};

std::unique_ptr<TzeqAMQP1DescribedList> Decode(const TBytes& aBytes) {
  TzeqAMQP1ByteArray in(aBytes);
  if (ReadFormatCode(in) != 0x00) return nullptr;
  std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = in.ReadDescribedList();
  auto* list = dynamic_cast<TzeqAMQP1DescribedList*>(object.get());
  if (!list) return nullptr;
  (void)object.release();
  return std::unique_ptr<TzeqAMQP1DescribedList>(list);
}

// A list of aCount fields, all null but field aIndex.
TBytes ListWith(std::uint8_t aCode, std::size_t aCount, std::size_t aIndex, const TBytes& aField) {
  TBytes fields;
  for (std::size_t i = 0; i < aCount; ++i) {
    if (i == aIndex)
      fields.insert(fields.end(), aField.begin(), aField.end());
    else
      fields.push_back(0x40);
  }
  return test::DescribedList(aCode, static_cast<std::uint8_t>(aCount), fields);
}

std::string Keys(const nlohmann::ordered_json& aObject) {
  std::string keys;
  for (auto it = aObject.begin(); it != aObject.end(); ++it) keys += (keys.empty() ? "" : " ") + it.key();
  return keys;
}

TEST(FieldTables, EveryFieldIsNamedReadWrittenAndShownAtItsIndex) {
  int tables = 0;
  for (int c = 0; c < TzeqAMQP1Frames::Count(); ++c) {
    const TzeqAMQP1FrameClass& frameClass = TzeqAMQP1Frames::Items(c);
    std::unique_ptr<TzeqAMQP1RestrictedDescribed> object = frameClass.Create();
    auto* list = dynamic_cast<TzeqAMQP1DescribedList*>(object.get());
    if (!list) continue;
    SCOPED_TRACE(frameClass.ClassName);
    const std::span<const TzeqAMQP1Field> table = list->FieldTable();
    // The mechanisms keep their one field in the generic field list.
    if (frameClass.DescriptorCode == amqp1dcSaslMechanisms || list->NumFields() == 0) {
      EXPECT_TRUE(table.empty());
      continue;
    }
    ++tables;
    // The list header counts NumFields; the table writes its rows.
    ASSERT_EQ(static_cast<std::size_t>(list->NumFields()), table.size());
    std::string names;
    for (const TzeqAMQP1Field& field : table) names += (names.empty() ? "" : " ") + std::string(field.Name);
    ASSERT_TRUE(kNames.count(frameClass.DescriptorCode));
    EXPECT_EQ(names, kNames.at(frameClass.DescriptorCode));

    // Built here, a trace shows the fields the bytes carry.
    std::unique_ptr<TzeqAMQP1DescribedList> sent = Decode(list->Write());
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(Keys(list->TraceObject()), Keys(sent->TraceObject()));

    for (std::size_t i = 0; i < table.size(); ++i) {
      const std::string name = table[i].Name;
      SCOPED_TRACE(name);
      std::unique_ptr<TzeqAMQP1DescribedList> read;
      TBytes bytes;
      for (const char* sample : kSamples) {
        bytes = ListWith(frameClass.DescriptorCode, table.size(), i, Hex(sample));
        try {
          read = Decode(bytes);
        } catch (const std::exception&) {
          continue;
        }
        if (read && read->TraceObject().contains(name)) break;
        read.reset();
      }
      ASSERT_NE(read, nullptr) << "no sample reads as field " << i;
      // Read alone, the field shows alone, under its name.
      const nlohmann::ordered_json shown = read->TraceObject();
      EXPECT_EQ(Keys(shown), name) << ToHex(bytes);
      // Written again, it comes back at the same index with the same value;
      // unless its row leaves it out of this list (a field never sent, the
      // link's fields of a flow without a handle).
      if (table[i].Written && !table[i].Written(*read)) continue;
      std::unique_ptr<TzeqAMQP1DescribedList> again = Decode(read->Write());
      ASSERT_NE(again, nullptr);
      const nlohmann::ordered_json shownAgain = again->TraceObject();
      ASSERT_TRUE(shownAgain.contains(name)) << ToHex(read->Write());
      EXPECT_EQ(shownAgain[name], shown[name]);
    }
  }
  EXPECT_EQ(tables, static_cast<int>(kNames.size()));
}

}  // namespace
}  // namespace zeq
