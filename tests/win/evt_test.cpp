// The event-channel calls over the host's store, reached as a program reaches them: through the
// entry points of "wevtapi.dll".
#include "win/evt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"
#include "win/eventlog.h"
#include "win/handle.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/synch.h"
#include "win/sim/eventlog/event_store.h"
#include "win/sim/eventlog/message_store.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

using namespace std::chrono_literals;

// The entry points, looked up as the reader looks them up.
struct WevtapiEntryPoints {
  // The declaration order matters: members are initialised top to bottom, so the module is loaded
  // before the first get() below uses it.
  HMODULE module = LoadLibraryA("wevtapi.dll");
  // Casts whatever GetProcAddress returns, so an absent export leaves a null pointer that shows up
  // when a test calls it. The template argument must match the named entry point, since the
  // compiler can't check the pair.
  template <typename F>
  F get(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
  }
  EvtSubscribeFn subscribe = get<EvtSubscribeFn>("EvtSubscribe");
  EvtQueryFn query = get<EvtQueryFn>("EvtQuery");
  EvtNextFn next = get<EvtNextFn>("EvtNext");
  EvtRenderFn render = get<EvtRenderFn>("EvtRender");
  EvtCreateRenderContextFn context = get<EvtCreateRenderContextFn>("EvtCreateRenderContext");
  EvtCreateBookmarkFn createBookmark = get<EvtCreateBookmarkFn>("EvtCreateBookmark");
  EvtUpdateBookmarkFn updateBookmark = get<EvtUpdateBookmarkFn>("EvtUpdateBookmark");
  EvtOpenPublisherMetadataFn openPublisher = get<EvtOpenPublisherMetadataFn>("EvtOpenPublisherMetadata");
  EvtFormatMessageFn format = get<EvtFormatMessageFn>("EvtFormatMessage");
  EvtCloseFn close = get<EvtCloseFn>("EvtClose");
  // Gives back the one load made above. A copy of this struct would free the module a second time,
  // so each fixture holds a single instance.
  ~WevtapiEntryPoints() { FreeLibrary(module); }
};

// Both arguments go into the XML unescaped, so they must already be valid XML text in UTF-8. The
// tests depend on the order of the Data elements: there are nine fixed ones, the user is the sixth
// (index 5, insert %6), and whatever extra adds starts at the tenth (insert %10).
std::string evtLogonXml(const std::string& user, const std::string& extra = "") {
  return "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing' "
         "Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/><EventID>4624</EventID><Version>2</Version><Level>0</Level>"
         "<Task>12544</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-01-05T12:45:12.5000000Z'/><Execution ProcessID='680' ThreadID='72'/>"
         "<Security UserID='S-1-5-18'/></System><EventData>"
         "<Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='SubjectUserName'>WIN-SRV01$</Data>"
         "<Data Name='SubjectDomainName'>WORKGROUP</Data><Data Name='SubjectLogonId'>0x3e7</Data>"
         "<Data Name='TargetUserSid'>S-1-5-21-1-2-3-500</Data><Data Name='TargetUserName'>" +
         user +
         "</Data><Data Name='TargetDomainName'>WIN-SRV01</Data><Data Name='TargetLogonId'>0x5a6b2</Data>"
         "<Data Name='LogonType'>2</Data>" +
         extra + "</EventData></Event>";
}

// Parses each XML text into a record and writes them as one batch. The checks are EXPECT rather
// than ASSERT because ASSERT needs a void function; a failure here is reported and the test goes
// on.
std::vector<std::uint64_t> writeEvtRecords(const std::string& channel, const std::vector<std::string>& xmls) {
  std::vector<sim::EventRecord> records;
  for (const std::string& xml : xmls) {
    sim::EventXmlReader reader(xml);
    // A fresh record for each text, so that a field one XML leaves out can't carry over from the
    // record before.
    sim::EventRecord r;
    EXPECT_TRUE(reader.next(r));
    records.push_back(r);
  }
  EXPECT_EQ(ERROR_SUCCESS, sim::EventStore::instance().write(channel, records));
  std::vector<std::uint64_t> ids;
  // The ids are read after the write because the store numbers the records during it, in the
  // caller's own vector.
  for (const auto& r : records) ids.push_back(r.recordId);
  return ids;
}

// Each test gets a new fixture over a freshly reset host, so the first record written to a channel
// has number 1. The literal ids in the tests rest on this. Subscriptions share one signal event,
// and rendered values stay in memory until the fixture goes.
class EvtTest : public ::testing::Test {
 protected:
  // The library is loaded while the fixture is constructed, before this reset. The signal event is
  // created after it, so that its handle belongs to the host the test runs on.
  void SetUp() override {
    Velun::test::resetSimHost();
    ASSERT_NE(nullptr, api_.module);
    // Manual reset and initially unsignalled: once set, the event stays set however many waits see
    // it, until a test or subscribe() resets it.
    signal_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  }

  // Makes a pull subscription: no callback, just the event, with the records fetched later through
  // EvtNext. The result is null on failure, with the reason in GetLastError.
  EVT_HANDLE subscribe(const char16_t* channel, DWORD flags, EVT_HANDLE bookmark = nullptr) {
    // Resetting first means that a signal seen afterwards comes from this call or something later.
    // It also wipes a signal meant for an earlier subscription on the same event.
    ResetEvent(signal_.get());
    return api_.subscribe(nullptr, signal_.get(), channel, u"*", bookmark, nullptr, nullptr, flags);
  }

  // The record ids the subscription gives now.
  std::vector<std::uint64_t> drain(EVT_HANDLE subscription, DWORD batch = 10) {
    std::vector<std::uint64_t> ids;
    // A batch must not exceed these 16 slots, because EvtNext may write as many handles as it is
    // asked for.
    EVT_HANDLE events[16];
    DWORD returned = 0;
    // Runs until EvtNext fails. With three records and a batch of 2 the calls give 2, then 1, then
    // the failure that ends the loop.
    while (api_.next(subscription, batch, events, 100, 0, &returned)) {
      for (DWORD i = 0; i < returned; ++i) {
        // The id is taken while the event handle is still open; rendering after the close below
        // would have nothing to work on.
        ids.push_back(systemValues(events[i])[EvtSystemEventRecordId].UInt64Val);
        api_.close(events[i]);
      }
    }
    // Separates the normal end from a real fault: a loop cut short by any other error would
    // otherwise look like a short but valid list. Nothing may be called between the failed EvtNext
    // and this check, or the error could be overwritten.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, GetLastError());
    return ids;
  }

  // Renders with the two calls a reader makes: the size, then the values.
  std::vector<BYTE> render(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD* count = nullptr) {
    DWORD used = 0;
    DWORD properties = 0;
    // A zero size must fail yet still report the bytes needed, which sizes the buffer for the
    // second call.
    EXPECT_FALSE(api_.render(context, fragment, flags, 0, nullptr, &used, &properties));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<BYTE> buffer(used);
    EXPECT_TRUE(api_.render(context, fragment, flags, used, buffer.data(), &used, &properties));
    if (count != nullptr) *count = properties;
    // The variants in this buffer hold pointers into the buffer itself. Returning the local vector
    // keeps its storage, so they stay valid; a copy would hold pointers into the old block.
    return buffer;
  }

  // Returns a copy of the variants, while the strings, GUIDs and SIDs they point to stay in
  // buffers_. The values can therefore be used after the event is closed, up to the end of the
  // test.
  std::vector<EVT_VARIANT> systemValues(EVT_HANDLE event) {
    // The context is made on first use and shared by later calls, and TearDown closes it. Tests
    // that use systemContext_ directly must either call this method first or create it the same
    // way.
    if (!systemContext_) systemContext_ = api_.context(0, nullptr, EvtRenderContextSystem);
    // Growing the outer vector moves the inner ones without moving their bytes, so pointers handed
    // out for earlier events stay valid.
    buffers_.push_back(render(systemContext_, event, EvtRenderEventValues));
    const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffers_.back().data());
    return std::vector<EVT_VARIANT>(v, v + EvtSystemPropertyIdEND);
  }

  // Subscribes to the channel from its oldest record and takes that record; both handles are the
  // caller's to close.
  EVT_HANDLE oldestRecord(const char16_t* channel, EVT_HANDLE& subscription) {
    // Goes through subscribe(), so the shared signal is reset here too. If nothing can be read,
    // the result is null and callers must check it before rendering.
    subscription = subscribe(channel, EvtSubscribeStartAtOldestRecord);
    EVT_HANDLE event = nullptr;
    DWORD returned = 0;
    EXPECT_TRUE(api_.next(subscription, 1, &event, 100, 0, &returned));
    return event;
  }

  // Serves both event XML and bookmark text, neither of which needs a render context. The string
  // is built up to the first null unit, so it relies on the rendered text being terminated, and it
  // is a copy that outlives the buffer.
  std::u16string xmlOf(EVT_HANDLE fragment, DWORD flags) {
    const std::vector<BYTE> bytes = render(nullptr, fragment, flags);
    return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()));
  }

  // The System log keeps at most `size` bytes; its key stays open in `key`.
  static void smallSystemLog(UniqueHkey& key, DWORD size) {
    // An ASSERT in a helper leaves the helper, not the test that called it; the failure is still
    // recorded. The key is left open so that the caller can set further values, such as Retention.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System",
                                           0, KEY_ALL_ACCESS, key.put()));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), 4));
  }

  // Runs before the members are destroyed, so the close entry point is still loaded. The handle is
  // null in tests that rendered no system values.
  void TearDown() override {
    if (systemContext_) api_.close(systemContext_);
  }

  // Declared first and so destroyed last: the library is freed after the signal event and the
  // buffers are gone.
  WevtapiEntryPoints api_;
  UniqueHandle signal_;
  EVT_HANDLE systemContext_ = nullptr;
  // Owns the memory behind the pointers that systemValues() returns; emptying it during a test
  // would leave them dangling.
  std::vector<std::vector<BYTE>> buffers_;
};

TEST_F(EvtTest, ASubscriptionGivesNewRecordsInOrderAndSignalsThem) {
  // This record gets number 1. The future subscription must leave it out, and the one from the
  // oldest record must give it.
  writeEvtRecords("Security", {evtLogonXml("before")});
  EVT_HANDLE future = subscribe(u"Security", EvtSubscribeToFutureEvents);
  ASSERT_NE(nullptr, future);
  // The lower-case name must reach the same channel: names are matched without regard to case.
  EVT_HANDLE oldest = subscribe(u"security", EvtSubscribeStartAtOldestRecord);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(signal_.get(), 0));  // records are waiting
  // Cleared so that the waiter below can be woken by nothing but the new write. The drain after it
  // must find nothing, as record 1 predates that subscription.
  ResetEvent(signal_.get());
  EXPECT_TRUE(drain(future).empty());

  // A record written on another thread wakes a waiter on the signal event.
  auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(signal_.get(), 10000); });
  // Still blocked after 20 ms, which shows that the signal was really off. Without this check a
  // stale signal would make the wake-up below pass for the wrong reason.
  EXPECT_EQ(std::future_status::timeout, waiter.wait_for(20ms));
  // These become records 2, 3 and 4, written in one batch.
  const auto ids = writeEvtRecords("Security", {evtLogonXml("a"), evtLogonXml("b"), evtLogonXml("c")});
  EXPECT_EQ(WAIT_OBJECT_0, waiter.get());
  // Three records read two at a time cover both a full and a partly filled batch.
  EXPECT_EQ(ids, drain(future, 2));
  // The two subscriptions keep separate positions: reading 2 to 4 through the other one took
  // nothing away from this one.
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2, 3, 4}), drain(oldest));
  api_.close(future);
  api_.close(oldest);

  // Pairs of flags and the error they must give. Zero names no starting point, so there is nowhere
  // to begin.
  const DWORD refusals[][2] = {{0, ERROR_INVALID_PARAMETER}};
  for (const auto& r : refusals) {
    EXPECT_EQ(nullptr, subscribe(u"Security", r[0]));
    EXPECT_EQ(r[1], GetLastError());
  }
  EXPECT_EQ(nullptr, subscribe(u"No Such Log", EvtSubscribeToFutureEvents));
  EXPECT_EQ(ERROR_EVT_CHANNEL_NOT_FOUND, GetLastError());
  // Also refused, but with a different error from the unknown name above, so a caller can tell the
  // two cases apart.
  EXPECT_EQ(nullptr, subscribe(u"Microsoft-Windows-PowerShell/Debug", EvtSubscribeToFutureEvents));
  EXPECT_EQ(15009u, GetLastError());
  // A query that would select by event id is refused outright. Accepting it and giving unfiltered
  // records would mislead the reader.
  EXPECT_EQ(nullptr, api_.subscribe(nullptr, signal_.get(), u"Security", u"*[System[EventID=4624]]", nullptr, nullptr,
                                    nullptr, EvtSubscribeToFutureEvents));
  EXPECT_EQ(ERROR_EVT_INVALID_QUERY, GetLastError());
}

TEST_F(EvtTest, RendersTypedSystemValuesChosenValuesAndXml) {
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // c and e of the name would become part of the escape. The two bytes are the UTF-8 form of
  // U+00EF.
  writeEvtRecords("Security", {evtLogonXml("al\xC3\xAF" "ce")});  // a name beyond ASCII
  EVT_HANDLE sub = subscribe(u"Security", EvtSubscribeStartAtOldestRecord);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));

  DWORD count = 0;
  // Created here rather than through systemValues() because this test needs the raw buffer and the
  // property count. Storing it in the fixture leaves the closing to TearDown.
  if (!systemContext_) systemContext_ = api_.context(0, nullptr, EvtRenderContextSystem);
  const std::vector<BYTE> buffer = render(systemContext_, event, EvtRenderEventValues, &count);
  EXPECT_EQ(static_cast<DWORD>(EvtSystemPropertyIdEND), count);
  const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
  // The expected type of each property. A property the XML doesn't supply, such as the qualifiers
  // or the activity id, must still have its slot, typed as null, so that the fixed indexes hold.
  const struct {
    DWORD id;
    DWORD type;
  } types[] = {
      {EvtSystemProviderName, EvtVarTypeString}, {EvtSystemProviderGuid, EvtVarTypeGuid},
      {EvtSystemEventID, EvtVarTypeUInt16},      {EvtSystemQualifiers, EvtVarTypeNull},
      {EvtSystemLevel, EvtVarTypeByte},          {EvtSystemTask, EvtVarTypeUInt16},
      {EvtSystemKeywords, EvtVarTypeHexInt64},   {EvtSystemTimeCreated, EvtVarTypeFileTime},
      {EvtSystemEventRecordId, EvtVarTypeUInt64}, {EvtSystemActivityID, EvtVarTypeNull},
      {EvtSystemProcessID, EvtVarTypeUInt32},    {EvtSystemChannel, EvtVarTypeString},
      {EvtSystemComputer, EvtVarTypeString},     {EvtSystemUserID, EvtVarTypeSid},
      {EvtSystemVersion, EvtVarTypeByte},
  };
  for (const auto& t : types) EXPECT_EQ(t.type, v[t.id].Type) << t.id;
  EXPECT_EQ(u"Microsoft-Windows-Security-Auditing", std::u16string(v[EvtSystemProviderName].StringVal));
  // Data1 is the first group of the Guid attribute, eight hex digits, read as one 32-bit number.
  EXPECT_EQ(0x54849625u, v[EvtSystemProviderGuid].GuidVal->Data1);
  EXPECT_EQ(4624, v[EvtSystemEventID].UInt16Val);
  EXPECT_EQ(12544, v[EvtSystemTask].UInt16Val);
  EXPECT_EQ(0x8020000000000000ull, v[EvtSystemKeywords].UInt64Val);
  // FILETIME counts 100 ns steps from 1601. The XML time is 1704458712.5 s after 1970; adding the
  // 11644473600 s between the two epochs gives 13348932312.5 s, and ten million steps a second
  // give this value. The half second shows that fractions are kept.
  EXPECT_EQ(133489323125000000ull, v[EvtSystemTimeCreated].FileTimeVal);
  EXPECT_EQ(1u, v[EvtSystemEventRecordId].UInt64Val);
  EXPECT_EQ(680u, v[EvtSystemProcessID].UInt32Val);
  // The XML names no channel, so this value comes from the write.
  EXPECT_EQ(u"Security", std::u16string(v[EvtSystemChannel].StringVal));
  const auto* sid = static_cast<const BYTE*>(v[EvtSystemUserID].SidVal);
  // The binary form of S-1-5-18: revision 1, one sub-authority, the authority 5 in six big-endian
  // bytes, then 18 in four little-endian bytes. That makes 8 + 4 * 1 = 12 bytes.
  EXPECT_EQ((std::vector<BYTE>{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}), std::vector<BYTE>(sid, sid + 12));
  // Every pointer points into the caller's buffer.
  const BYTE* end = buffer.data() + buffer.size();
  EXPECT_TRUE(reinterpret_cast<const BYTE*>(v[EvtSystemComputer].StringVal) < end);

  // These cover the accepted path forms: selection by name with either quote, by position, by
  // attribute and by element, with or without the leading slash. Positions count from 1, so
  // Data[2] is SubjectUserName.
  LPCWSTR paths[] = {u"Event/EventData/Data[@Name='TargetUserName']", u"Event/EventData/Data[@Name=\"Nope\"]",
                     u"/Event/EventData/Data[2]", u"Event/System/Provider/@Name", u"Event/System/EventRecordID"};
  EVT_HANDLE values = api_.context(5, paths, EvtRenderContextValues);
  ASSERT_NE(nullptr, values);
  const std::vector<BYTE> chosen = render(values, event, EvtRenderEventValues, &count);
  const auto* c = reinterpret_cast<const EVT_VARIANT*>(chosen.data());
  EXPECT_EQ(5u, count);
  EXPECT_EQ(u"al\u00efce", std::u16string(c[0].StringVal));
  // A path that matches nothing keeps its place as a null value, so the result indexes line up
  // with the paths asked for.
  EXPECT_EQ(static_cast<DWORD>(EvtVarTypeNull), c[1].Type);
  EXPECT_EQ(u"WIN-SRV01$", std::u16string(c[2].StringVal));
  EXPECT_EQ(u"Microsoft-Windows-Security-Auditing", std::u16string(c[3].StringVal));
  // Another value that is absent from the XML: the store assigned the number when it wrote the
  // record.
  EXPECT_EQ(1u, c[4].UInt64Val);
  // A condition beyond a plain name match makes the whole context fail when it is created, not
  // later when an event is rendered.
  LPCWSTR bad[] = {u"Event/EventData/Data[@Name='x' or 1=1]"};
  EXPECT_EQ(nullptr, api_.context(1, bad, EvtRenderContextValues));
  EXPECT_EQ(ERROR_EVT_INVALID_QUERY, GetLastError());

  const std::u16string xml = xmlOf(event, EvtRenderEventXml);
  // The namespace is added by rendering; the text that was written has a bare Event element.
  EXPECT_TRUE(xml.starts_with(u"<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"));
  EXPECT_NE(std::u16string::npos, xml.find(u"<EventRecordID>1</EventRecordID>"));
  EXPECT_NE(std::u16string::npos, xml.find(u"<Data Name='TargetUserName'>al\u00efce</Data>"));
  DWORD used = 0;
  // Ten bytes are too few for the text, yet the call must still report the full need.
  std::vector<BYTE> small(10);
  EXPECT_FALSE(api_.render(nullptr, event, EvtRenderEventXml, 10, small.data(), &used, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // The size is in bytes and includes the terminator: a text of n UTF-16 units needs (n + 1) * 2.
  EXPECT_EQ((xml.size() + 1) * 2, used);
  api_.close(values);
  api_.close(event);
  api_.close(sub);
}

TEST_F(EvtTest, BookmarksResumeAfterTheirRecordOrAtTheOldestWhenItIsGone) {
  // Records 1, 2 and 3. Two are read and the second is bookmarked, which leaves exactly one to
  // resume with.
  writeEvtRecords("Application", {evtLogonXml("1"), evtLogonXml("2"), evtLogonXml("3")});
  EVT_HANDLE sub = subscribe(u"Application", EvtSubscribeStartAtOldestRecord);
  // A null text makes an empty bookmark, which the update below then points at a record.
  EVT_HANDLE bookmark = api_.createBookmark(nullptr);
  EVT_HANDLE events[2];
  DWORD returned = 0;
  ASSERT_TRUE(api_.next(sub, 2, events, 100, 0, &returned));
  ASSERT_EQ(2u, returned);
  ASSERT_TRUE(api_.updateBookmark(bookmark, events[1]));
  const std::u16string text = xmlOf(bookmark, EvtRenderBookmark);
  // Compared whole, line breaks and indentation included. The text holds just the channel and the
  // record number, so that is what a restored bookmark has to go by.
  EXPECT_EQ(u"<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='2' IsCurrent='true'/>\r\n</BookmarkList>",
            text);
  for (EVT_HANDLE e : events) api_.close(e);
  api_.close(sub);
  api_.close(bookmark);

  // As after a restart: the bookmark comes back from its text.
  EVT_HANDLE saved = api_.createBookmark(text.c_str());
  ASSERT_NE(nullptr, saved);
  // Reading starts after the bookmarked record 2, so 3 is the first one given.
  EVT_HANDLE resumed = subscribe(u"Application", EvtSubscribeStartAfterBookmark, saved);
  EXPECT_EQ((std::vector<std::uint64_t>{3}), drain(resumed));
  api_.close(resumed);

  // The bookmarked record is gone: the oldest present, or with strictness nothing.
  ASSERT_EQ(ERROR_SUCCESS, sim::EventStore::instance().clear("Application"));
  // Numbering starts again at 1 after the clear. One record is written, so that none has the
  // bookmark's number 2 and the bookmark stays unmatched.
  writeEvtRecords("Application", {evtLogonXml("x")});
  EVT_HANDLE lenient = subscribe(u"Application", EvtSubscribeStartAfterBookmark, saved);
  EXPECT_EQ((std::vector<std::uint64_t>{1}), drain(lenient));
  api_.close(lenient);
  // The same bookmark and log as in the lenient case; the strict flag alone turns the fallback
  // into a failure.
  EXPECT_EQ(nullptr, subscribe(u"Application", EvtSubscribeStartAfterBookmark | EvtSubscribeStrict, saved));
  EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
  // This start mode needs a bookmark, and leaving it out is a parameter error rather than a start
  // from the oldest record.
  EXPECT_EQ(nullptr, subscribe(u"Application", EvtSubscribeStartAfterBookmark));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  api_.close(saved);
  // Well-formed XML, but without the channel and record number, so it identifies no position and
  // is refused when the bookmark is created.
  EXPECT_EQ(nullptr, api_.createBookmark(u"<BookmarkList><Bookmark/></BookmarkList>"));
  EXPECT_EQ(ERROR_EVT_MALFORMED_XML_TEXT, GetLastError());
}

TEST_F(EvtTest, AClearedChannelIsReadFromItsNewRecords) {
  writeEvtRecords("Security", {evtLogonXml("1"), evtLogonXml("2")});
  EVT_HANDLE sub = subscribe(u"Security", EvtSubscribeStartAtOldestRecord);
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), drain(sub));
  // The signal is still set from the first records. Without this reset the wait below would
  // succeed even if the clear signalled nothing.
  ResetEvent(signal_.get());
  ASSERT_EQ(ERROR_SUCCESS, sim::EventStore::instance().clear("Security"));
  // The wait returns as soon as the signal is set; ten seconds is just the upper limit.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(signal_.get(), 10000));
  // The record of the clear itself (1102) is the first of the new numbering.
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  // The subscription had already read up to number 2, and the new record has number 1. It must be
  // given all the same: a reader that compared numbers alone would skip it.
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));
  const auto values = systemValues(event);
  EXPECT_EQ(1102, values[EvtSystemEventID].UInt16Val);
  EXPECT_EQ(1u, values[EvtSystemEventRecordId].UInt64Val);
  api_.close(event);
  api_.close(sub);

  // Another log's clear is recorded in System.
  ASSERT_EQ(ERROR_SUCCESS, sim::EventStore::instance().clear("Application"));
  // next is the number the coming record will get, so next - 1 is the newest record in the log.
  const auto system = sim::EventStore::instance().channel("System");
  const auto last = sim::EventStore::instance().find(*system, system->next - 1);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(104, last->record.eventId);
  // The System record has to name the log that was cleared, because its own channel doesn't tell.
  EXPECT_NE(std::string::npos, sim::renderEventXml(last->record).find("<Channel>Application</Channel><BackupPath/>"));
}

TEST_F(EvtTest, AFullLogDropsItsOldestRecordsUnlessRetentionKeepsThem) {
  UniqueHkey key;
  // Small enough for 120 test records to overrun it many times over.
  const DWORD size = 16 * 1024;
  smallSystemLog(key, size);
  std::vector<std::string> many(60, evtLogonXml("wrap"));
  // Two batches of 60, so the second one has to drop records that an earlier write left behind.
  writeEvtRecords("System", many);
  writeEvtRecords("System", many);
  auto state = sim::EventStore::instance().channel("System");
  EXPECT_LE(state->bytes, size);
  // 120 records were numbered from 1, so the next number is 121. Dropped records don't give their
  // numbers back.
  EXPECT_EQ(121u, state->next);
  // The held records are one unbroken run ending at next - 1: with 20 held and next at 121, the
  // oldest would be 101.
  EXPECT_EQ(state->next - state->count, state->oldest);
  EXPECT_GT(state->oldest, 100u);

  // With this retention value old records must be kept, so a log that is already full can't make
  // room for a new one.
  const DWORD never = 0xFFFFFFFF;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"Retention", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&never), 4));
  std::vector<sim::EventRecord> one(1);
  sim::EventXmlReader(evtLogonXml("full")).next(one[0]);
  EXPECT_EQ(1502u, sim::EventStore::instance().write("System", one));
  // A refused write uses up no number, so there is no gap once writing succeeds again.
  EXPECT_EQ(121u, sim::EventStore::instance().channel("System")->next);
}

// What a log tells of itself and of its configuration: the records it holds, the oldest one's
// number, the bytes they take and whether it is full, read afresh at each call; the size its
// configuration gives it. Other properties are not offered.
TEST_F(EvtTest, ALogTellsItsRecordsTheirSizeItsOldestAndItsMaximumSize) {
  // Must outlive nothing but the setup, yet stays open through the test because smallSystemLog()
  // leaves it to the caller.
  UniqueHkey key;
  const DWORD size = 16 * 1024;
  smallSystemLog(key, size);
  // These calls are made directly, not through the looked-up entry points. The handles are opened
  // while the log is empty and reused after the writes, which shows that the figures aren't fixed
  // at opening.
  const EVT_HANDLE log = EvtOpenLog(nullptr, u"System", EvtOpenChannelPath);
  ASSERT_NE(log, nullptr);
  const EVT_HANDLE config = EvtOpenChannelConfig(nullptr, u"System", 0);
  ASSERT_NE(config, nullptr);
  // Reads one property into a variant of exact size. The values read here are plain numbers and a
  // flag, so nothing is stored behind the variant and used equals its size.
  const auto info = [&](EVT_LOG_PROPERTY_ID id) {
    EVT_VARIANT value{};
    DWORD used = 0;
    EXPECT_TRUE(EvtGetLogInfo(log, id, sizeof value, &value, &used));
    EXPECT_EQ(used, sizeof value);
    return value;
  };
  EXPECT_EQ(info(EvtLogNumberOfLogRecords).UInt64Val, 0u);
  // Zero means that there is no oldest record; it can't be mistaken for a real one, since
  // numbering starts at 1.
  EXPECT_EQ(info(EvtLogOldestRecordNumber).UInt64Val, 0u) << "none held";
  writeEvtRecords("System", std::vector<std::string>(60, evtLogonXml("wrap")));
  writeEvtRecords("System", std::vector<std::string>(60, evtLogonXml("wrap")));
  // Fetched after both batches, so the figures compared below describe the same state of the log.
  const auto state = sim::EventStore::instance().channel("System");
  EXPECT_EQ(info(EvtLogNumberOfLogRecords).UInt64Val, state->count);
  EXPECT_EQ(info(EvtLogNumberOfLogRecords).Type, static_cast<DWORD>(EvtVarTypeUInt64));
  EXPECT_EQ(info(EvtLogOldestRecordNumber).UInt64Val, state->oldest);
  EXPECT_EQ(info(EvtLogFileSize).UInt64Val, state->bytes);
  // Full doesn't mean closed to writes here: without the retention setting the log goes on by
  // dropping old records.
  EXPECT_EQ(info(EvtLogFull).BooleanVal, TRUE) << "it drops its oldest records";
  EVT_VARIANT value{};
  DWORD used = 0;
  ASSERT_TRUE(EvtGetChannelConfigProperty(config, EvtChannelLoggingConfigMaxSize, 0, sizeof value, &value, &used));
  // The value written to the registry as a 32-bit number comes back as a 64-bit one, 16384.
  EXPECT_EQ(value.UInt64Val, size);
  EXPECT_FALSE(EvtGetLogInfo(log, EvtLogCreationTime, sizeof value, &value, &used));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // One byte short must be refused, even though the value alone would fit in less than a whole
  // variant.
  EXPECT_FALSE(EvtGetLogInfo(log, EvtLogFileSize, sizeof value - 1, &value, &used));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(EvtOpenLog(nullptr, u"NoSuchLog", EvtOpenChannelPath), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_EVT_CHANNEL_NOT_FOUND);
  // The same close call serves log and configuration handles.
  EXPECT_TRUE(EvtClose(log));
  EXPECT_TRUE(EvtClose(config));
}

// A bookmark whose record a full log has dropped: a lenient subscription starts at the oldest
// record present, a strict one fails with ERROR_NOT_FOUND. While the record is there, both
// resume after it.
TEST_F(EvtTest, AStrictSubscriptionFailsOnceTheLogWrappedPastItsBookmark) {
  UniqueHkey key;
  smallSystemLog(key, 16 * 1024);
  writeEvtRecords("System", {evtLogonXml("1"), evtLogonXml("2")});
  EVT_HANDLE sub = subscribe(u"System", EvtSubscribeStartAtOldestRecord);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  // One record is taken, so the bookmark stands at 1 and record 2 is left to resume with.
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));
  EVT_HANDLE bookmark = api_.createBookmark(nullptr);
  ASSERT_TRUE(api_.updateBookmark(bookmark, event));
  // The bookmark keeps its position on its own; the event and the subscription it came from may be
  // closed first.
  api_.close(event);
  api_.close(sub);
  EVT_HANDLE strict = subscribe(u"System", EvtSubscribeStartAfterBookmark | EvtSubscribeStrict, bookmark);
  EXPECT_EQ((std::vector<std::uint64_t>{2}), drain(strict));
  api_.close(strict);

  // These are numbered 3 to 122 and push both earlier records out of the small log.
  writeEvtRecords("System", std::vector<std::string>(120, evtLogonXml("wrap")));
  const auto oldest = sim::EventStore::instance().channel("System")->oldest;
  // A precondition for the rest: if record 1 were still held, the strict subscription would
  // rightly succeed.
  ASSERT_GT(oldest, 2u);
  EXPECT_EQ(nullptr, subscribe(u"System", EvtSubscribeStartAfterBookmark | EvtSubscribeStrict, bookmark));
  EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
  EVT_HANDLE lenient = subscribe(u"System", EvtSubscribeStartAfterBookmark, bookmark);
  const auto read = drain(lenient);
  ASSERT_FALSE(read.empty());
  // Compared with the store's own figure, because how many records fit depends on their size.
  EXPECT_EQ(oldest, read.front());
  api_.close(lenient);
  api_.close(bookmark);
}

// A query gives the records the channel holds when it is made, in its direction; records written
// later are not in it, records the channel dropped meanwhile are passed over.
TEST_F(EvtTest, AQueryGivesTheRecordsHeldWhenItWasMadeOldestOrNewestFirst) {
  // An empty channel isn't an error: the query opens and its first read reports the end.
  EVT_HANDLE empty = api_.query(nullptr, u"Security", u"*", EvtQueryChannelPath | EvtQueryReverseDirection);
  ASSERT_NE(nullptr, empty);
  EXPECT_TRUE(drain(empty).empty());
  api_.close(empty);

  UniqueHkey key;
  smallSystemLog(key, 16 * 1024);
  const auto ids = writeEvtRecords("System", {evtLogonXml("1"), evtLogonXml("2"), evtLogonXml("3")});
  EVT_HANDLE newest = api_.query(nullptr, u"System", u"*", EvtQueryChannelPath | EvtQueryReverseDirection);
  // A null query selects the same as an asterisk, and without a direction flag the oldest record
  // comes first.
  EVT_HANDLE oldest = api_.query(nullptr, u"System", nullptr, EvtQueryChannelPath);
  ASSERT_NE(nullptr, newest);
  ASSERT_NE(nullptr, oldest);
  // Written after both queries were made and before either is read, so a query that looked at the
  // channel when read would give a fourth record.
  writeEvtRecords("System", {evtLogonXml("later")});
  // A batch of 2 over three records checks that the reverse order carries on correctly from one
  // call to the next.
  EXPECT_EQ((std::vector<std::uint64_t>{ids[2], ids[1], ids[0]}), drain(newest, 2));
  EXPECT_EQ((std::vector<std::uint64_t>{ids[0], ids[1], ids[2]}), drain(oldest, 1));
  api_.close(newest);
  api_.close(oldest);

  // Made while the log holds records 1 to 4. The 120 that follow drop those four, and the query
  // must then end rather than move on to newer ones.
  EVT_HANDLE wrapped = api_.query(nullptr, u"System", u"*", EvtQueryChannelPath);
  writeEvtRecords("System", std::vector<std::string>(120, evtLogonXml("wrap")));
  EXPECT_TRUE(drain(wrapped).empty()) << "records dropped since the query were given";
  api_.close(wrapped);

  EXPECT_EQ(nullptr, api_.query(nullptr, u"NoSuchLog", u"*", EvtQueryChannelPath));
  EXPECT_EQ(ERROR_EVT_CHANNEL_NOT_FOUND, GetLastError());
  // As with subscriptions, a query that filters is refused instead of being treated as an
  // asterisk.
  EXPECT_EQ(nullptr, api_.query(nullptr, u"System", u"*[System]", EvtQueryChannelPath));
  EXPECT_EQ(ERROR_EVT_INVALID_QUERY, GetLastError());
  EXPECT_EQ(nullptr, api_.query(nullptr, u"C:\\x.evtx", u"*", EvtQueryFilePath));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  // The two directions contradict each other, so together they are a parameter error; neither
  // wins.
  EXPECT_EQ(nullptr, api_.query(nullptr, u"System", u"*",
                                EvtQueryChannelPath | EvtQueryForwardDirection | EvtQueryReverseDirection));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(EvtTest, CustomLogsAndChannelsComeFromTheirRegistryKeys) {
  // A log of the event-log service made by an installer, and an event channel with its own key.
  const struct {
    // The registry key is opened with 8-bit text and the channel is subscribed to with UTF-16
    // text, hence the two types.
    const char* key;
    const char16_t* channel;
  } logs[] = {
      {"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Velun Test", u"Velun Test"},
      {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Channels\\Velun-Test/Operational",
       u"Velun-Test/Operational"},
  };
  for (const auto& log : logs) {
    const std::string name = sim::utf16To8(log.channel);
    // Checked before the key exists, which shows that creating the key is what makes the channel
    // known and that the name isn't built in.
    EXPECT_EQ(nullptr, subscribe(log.channel, EvtSubscribeStartAtOldestRecord)) << name;
    EXPECT_EQ(ERROR_EVT_CHANNEL_NOT_FOUND, GetLastError());
    UniqueHkey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, log.key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             key.put(), nullptr));
    const DWORD one = 1;
    RegSetValueExA(key.get(), "Enabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegSetValueExA(key.get(), "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    // No reset or reload comes between creating the key and this write: the channel is usable at
    // once.
    writeEvtRecords(name, {evtLogonXml("1"), evtLogonXml("2")});
    EVT_HANDLE sub = subscribe(log.channel, EvtSubscribeStartAtOldestRecord);
    ASSERT_NE(nullptr, sub) << name;
    EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), drain(sub)) << name;
    api_.close(sub);
  }
  // The classic interface reads the same records of the log.
  UniqueHandle classic(OpenEventLogA(nullptr, "Velun Test"));
  DWORD count = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(classic.get(), &count));
  EXPECT_EQ(2u, count);
}

TEST_F(EvtTest, FormatsMessagesAndTasksFromThePublisher) {
  // The extra element is the tenth value, the last one this record can supply to the message.
  writeEvtRecords("Security", {evtLogonXml("alice", "<Data Name='LogonProcessName'>User32 </Data>")});
  EVT_HANDLE sub = subscribe(u"Security", EvtSubscribeStartAtOldestRecord);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));
  EVT_HANDLE meta = api_.openPublisher(nullptr, u"Microsoft-Windows-Security-Auditing", nullptr, 0, 0);
  ASSERT_NE(nullptr, meta);

  // Makes the sizing call and then the real one. Sizes are in UTF-16 units and include the
  // terminator. The second call may fail and still fill the buffer, so the text is returned
  // whatever the result and the error goes to the caller.
  const auto format = [&](DWORD flags, DWORD* error = nullptr) {
    DWORD used = 0;
    EXPECT_FALSE(api_.format(meta, event, 0, 0, nullptr, flags, 0, nullptr, &used));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::u16string text(used, u'\0');
    const BOOL ok = api_.format(meta, event, 0, 0, nullptr, flags, used, text.data(), &used);
    // The error is taken straight after the call, before the conversion below could change it.
    if (error != nullptr) *error = ok ? ERROR_SUCCESS : GetLastError();
    // Drops one final null. Keywords come as a list in which each item has its own null and the
    // list has one more, so a null remains after the item.
    text.resize(used - 1);
    return sim::utf16To8(text);
  };
  DWORD error = 0;
  const std::string message = format(EvtFormatMessageEvent, &error);
  // The record has only 10 of the 27 values the text names: the text comes with the error.
  EXPECT_EQ(ERROR_EVT_UNRESOLVED_VALUE_INSERT, error);
  // The first insert must be filled in although later ones have no value.
  EXPECT_TRUE(message.starts_with("An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18"))
      << message;
  EXPECT_NE(std::string::npos, message.find("\tAccount Name:\t\talice\r\n"));
  EXPECT_EQ("Logon", format(EvtFormatMessageTask));
  EXPECT_EQ("Information", format(EvtFormatMessageLevel));
  EXPECT_EQ(std::string("Audit Success") + '\0', format(EvtFormatMessageKeyword));

  EXPECT_EQ(nullptr, api_.openPublisher(nullptr, u"No-Such-Publisher", nullptr, 0, 0));
  EXPECT_EQ(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND, GetLastError());
  api_.close(meta);
  api_.close(event);
  api_.close(sub);
}

// Text beyond ASCII is counted and given in UTF-16 units (a character outside the BMP takes two),
// and a buffer one unit short is refused with the same count.
TEST_F(EvtTest, FormatsTextBeyondAsciiInUtf16Units) {
  // The name takes 14 bytes in UTF-8 but 9 units in UTF-16: the euro sign is one unit and the last
  // character a surrogate pair. A count made in bytes or in characters would therefore be wrong.
  // No split is needed here, since r isn't a hex digit.
  const std::string name = "J\xc3\xbcrgen\xe2\x82\xac\xf0\x9f\x94\x92";
  writeEvtRecords("Security", {evtLogonXml(name)});
  EVT_HANDLE sub = subscribe(u"Security", EvtSubscribeStartAtOldestRecord);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));
  EVT_HANDLE meta = api_.openPublisher(nullptr, u"Microsoft-Windows-Security-Auditing", nullptr, 0, 0);
  ASSERT_NE(nullptr, meta);
  DWORD used = 0;
  EXPECT_FALSE(api_.format(meta, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  ASSERT_GT(used, 1u);
  // Filled with a letter rather than nulls, so that the terminator found at the end must have been
  // written by the call.
  std::u16string text(used, u'x');
  DWORD again = 0;
  // One unit short is where a count that forgot the terminator would wrongly succeed.
  EXPECT_FALSE(api_.format(meta, event, 0, 0, nullptr, EvtFormatMessageEvent, used - 1, text.data(), &again));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(used, again);
  // The call returns false although the text is complete, because the record lacks some of the
  // values that the message names. The error code tells this apart from a buffer that is too
  // small.
  EXPECT_FALSE(api_.format(meta, event, 0, 0, nullptr, EvtFormatMessageEvent, used, text.data(), &again));
  EXPECT_EQ(ERROR_EVT_UNRESOLVED_VALUE_INSERT, GetLastError());
  EXPECT_EQ(u'\0', text[used - 1]);
  const std::string message = sim::utf16To8(std::u16string_view(text).substr(0, used - 1));
  EXPECT_NE(std::string::npos, message.find("\tAccount Name:\t\t" + name + "\r\n")) << message;
  // Converting to UTF-8 and back gives the same number of units, so no surrogate pair was cut or
  // replaced on the way.
  EXPECT_EQ(used - 1, sim::utf8To16(message).size());
  api_.close(meta);
  api_.close(event);
  api_.close(sub);
}

TEST_F(EvtTest, ParameterStringsAreResolvedInMessages) {
  std::string all;
  // The order is what counts: inserts go by position, so the first name supplies %1 and the last
  // one %27.
  const char* names[] = {"SubjectUserSid", "SubjectUserName", "SubjectDomainName", "SubjectLogonId", "TargetUserSid",
                         "TargetUserName", "TargetDomainName", "TargetLogonId", "LogonType", "LogonProcessName",
                         "AuthenticationPackageName", "WorkstationName", "LogonGuid", "TransmittedServices",
                         "LmPackageName", "KeyLength", "ProcessId", "ProcessName", "IpAddress", "IpPort",
                         "ImpersonationLevel", "RestrictedAdminMode", "TargetOutboundUserName",
                         "TargetOutboundDomainName", "VirtualAccount", "TargetLinkedLogonId", "ElevatedToken"};
  for (const char* n : names) {
    // A value of two percent signs and a number refers to a text in the publisher's parameter
    // strings. The other values are plain filler, so a label followed by v would mean that the
    // wrong position was used.
    const std::string value = std::string(n) == "ImpersonationLevel" ? "%%1833" : std::string(n) == "ElevatedToken" ? "%%1842" : "v";
    all += "<Data Name='" + std::string(n) + "'>" + value + "</Data>";
  }
  writeEvtRecords("Security", {"<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4624</EventID>"
                     "<Version>2</Version><Task>12544</Task></System><EventData>" + all + "</EventData></Event>"});
  EVT_HANDLE sub = subscribe(u"Security", EvtSubscribeStartAtOldestRecord);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));
  // The publisher is found although the name is in lower case and the record spells it with
  // capitals.
  EVT_HANDLE meta = api_.openPublisher(nullptr, u"microsoft-windows-security-auditing", nullptr, 0, 0);
  std::vector<char16_t> text(8192);
  DWORD used = 0;
  // Succeeds outright, unlike in the tests with shorter records, because each of the 27 inserts
  // has a value. The size is in characters, not bytes.
  ASSERT_TRUE(api_.format(meta, event, 0, 0, nullptr, EvtFormatMessageEvent, 8192, text.data(), &used));
  const std::string message = sim::utf16To8(text.data());
  EXPECT_NE(std::string::npos, message.find("Impersonation Level:\t\tImpersonation\r\n")) << message;
  EXPECT_NE(std::string::npos, message.find("\tElevated Token:\t\tYes\r\n"));
  api_.close(meta);
  api_.close(event);
  api_.close(sub);
}

// The store's side of the read-ahead cases: numbered logon records ("a1", "a2", ...) in
// Application, a read as a subscription makes it, and the user a record names.
void writeNumberedLogons(const std::string& prefix, int count) {
  std::vector<std::string> xmls;
  // The text number equals the record number just when this is the first write after a reset;
  // later batches start again at 1 while the store's numbering goes on.
  for (int i = 1; i <= count; ++i) xmls.push_back(evtLogonXml(prefix + std::to_string(i)));
  writeEvtRecords("Application", xmls);
}

// Reads at most limit records numbered above after, so 0 starts at record 1. The channel is looked
// up again at each call, so the read works from the channel's present state and not from one held
// since before a write or a reset.
std::vector<std::shared_ptr<const sim::StoredEvent>> readApplication(std::uint64_t after, std::size_t limit) {
  auto& store = sim::EventStore::instance();
  return store.read(*store.channel("Application"), after, limit);
}

// Index 5 is the sixth Data element of evtLogonXml(), TargetUserName.
std::string logonUser(const std::shared_ptr<const sim::StoredEvent>& event) { return event->record.values[5].value; }

// Application keeps at most that many bytes from its next write on.
void limitApplicationLog(DWORD size) {
  UniqueHkey key;
  // The key closes when the function returns; the size stays in the registry, where the store
  // finds it at the next write.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                                         0, KEY_ALL_ACCESS, key.put()));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), u"MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&size), 4));
}

// A reader going through a channel batch after batch is served ahead of its calls; what it gets is
// what a read then would give: every record once and in order, none that the channel dropped
// meanwhile, none from before a reset of the host.
TEST_F(EvtTest, RecordsReadAheadAreWhatAReadThenGives) {
  auto& store = sim::EventStore::instance();

  writeNumberedLogons("a", 50);
  std::vector<std::uint64_t> ids;
  // Each read starts where the one before ended, the pattern that lets the store read ahead. The
  // step runs after a batch was stored, so ids isn't empty when its last element is taken.
  for (auto batch = readApplication(0, 10); !batch.empty(); batch = readApplication(ids.back(), 10)) {
    for (const auto& event : batch) ids.push_back(event->record.recordId);
  }
  std::vector<std::uint64_t> all(50);
  for (std::uint64_t i = 0; i < all.size(); ++i) all[i] = i + 1;
  EXPECT_EQ(all, ids);

  // The log drops its oldest records, those of the batch read ahead among them.
  limitApplicationLog(16 * 1024);
  // Setting the limit drops nothing by itself; this write applies it.
  writeNumberedLogons("b", 10);
  const std::uint64_t oldest = store.channel("Application")->oldest;
  // The position is exclusive, so oldest - 1 gives the three records from oldest to oldest + 2,
  // and the next read gives oldest + 3 to oldest + 5.
  ASSERT_EQ(3u, readApplication(oldest - 1, 3).size());
  ASSERT_EQ(3u, readApplication(oldest + 2, 3).size());  // goes on from the read before: the next three are read ahead
  writeNumberedLogons("c", 40);
  // Asks for exactly the records read ahead. The 40 newer ones have pushed them out, so the answer
  // must start at what is now the oldest record instead of coming from the saved batch.
  const auto afterDrop = readApplication(oldest + 5, 3);
  ASSERT_FALSE(afterDrop.empty());
  EXPECT_EQ(store.channel("Application")->oldest, afterDrop.front()->record.recordId);

  // A reset of the host numbers new records from 1 again.
  Velun::test::resetSimHost();
  writeNumberedLogons("d", 30);
  ASSERT_EQ(10u, readApplication(0, 10).size());
  ASSERT_EQ(10u, readApplication(10, 10).size());  // the next ten are read ahead
  Velun::test::resetSimHost();
  // The same count under another prefix, so records 21 to 30 exist again with different contents.
  // The numbers alone couldn't reveal a batch left from before the reset.
  writeNumberedLogons("e", 30);
  const auto afterReset = readApplication(20, 10);
  ASSERT_EQ(10u, afterReset.size());
  // A stale batch would give d21 here.
  EXPECT_EQ("e21", logonUser(afterReset.front()));
  EXPECT_EQ("e30", logonUser(afterReset.back()));
}

// A reader following a channel as it is written is served the new records as soon as they are
// committed; what it gets is still what a read then would give: every record once and in order,
// none that the channel dropped meanwhile.
TEST_F(EvtTest, RecordsReadAheadOnACommitAreWhatAReadThenGives) {
  auto& store = sim::EventStore::instance();

  std::vector<std::string> users;
  std::uint64_t last = 0;
  // Carries on from last across calls and stops at the first empty read, so each round ends with
  // the reader fully caught up.
  const auto readToTheEnd = [&] {
    for (auto batch = readApplication(last, 10); !batch.empty(); batch = readApplication(last, 10)) {
      for (const auto& event : batch) users.push_back(logonUser(event));
      last = batch.back()->record.recordId;
    }
  };
  std::vector<std::string> written;
  // The counts cover less than one batch of 10, several batches with a remainder (10, 10 and 5),
  // and a single record.
  for (const auto& [prefix, count] : {std::pair<std::string, int>{"a", 4}, {"b", 25}, {"c", 1}}) {
    writeNumberedLogons(prefix, count);
    for (int i = 1; i <= count; ++i) written.push_back(prefix + std::to_string(i));
    store.afterCommit();  // as the host's watch does, before it wakes the reader
    readToTheEnd();
  }
  // Comparing names in order catches a lost, repeated or misplaced record in one check.
  EXPECT_EQ(written, users);

  // The records read ahead on a commit are dropped before the reader asks (the log is full).
  limitApplicationLog(16 * 1024);
  // The reader has finished record 30, so these are 31 to 33, the ones the commit call below can
  // read ahead.
  writeNumberedLogons("d", 3);
  store.afterCommit();
  // No commit call follows this write. The 60 new records push out 31 to 33 while the batch read
  // ahead may still hold them.
  writeNumberedLogons("e", 60);
  const auto afterDrop = readApplication(last, 10);
  ASSERT_FALSE(afterDrop.empty());
  EXPECT_EQ(store.channel("Application")->oldest, afterDrop.front()->record.recordId);
}

// A publisher handle stays open for many records: texts the host changes meanwhile (a message, a
// parameter string) reach its next format all the same.
TEST_F(EvtTest, AnOpenPublisherFormatsWithTheTextsTheHostHasNow) {
  // The tenth value is a reference to a parameter string, so that the final text depends on both
  // the message and the parameter file.
  writeEvtRecords("Security", {evtLogonXml("alice", "<Data Name='LogonProcessName'>%%1833</Data>")});
  EVT_HANDLE sub = nullptr;
  EVT_HANDLE event = oldestRecord(u"Security", sub);
  ASSERT_NE(nullptr, event);
  EVT_HANDLE meta = api_.openPublisher(nullptr, u"Microsoft-Windows-Security-Auditing", nullptr, 0, 0);
  ASSERT_NE(nullptr, meta);
  // Loaded to learn which files hold the publisher's messages and parameter strings; the changes
  // below go to those files and not through the open handle.
  const auto publisher = sim::messages::loadPublisher("Microsoft-Windows-Security-Auditing");
  ASSERT_TRUE(publisher);
  // The result of the call is ignored, since the first message has inserts that this record can't
  // fill. The buffer starts zeroed, so a call that wrote nothing would give an empty text.
  const auto message = [&] {
    std::vector<char16_t> text(8192);
    DWORD used = 0;
    api_.format(meta, event, 0, 0, nullptr, EvtFormatMessageEvent, 8192, text.data(), &used);
    return sim::utf16To8(text.data());
  };
  // Formatting once before the change matters: it gives the handle the chance to hold on to the
  // old text, which the next check would reveal.
  EXPECT_TRUE(message().starts_with("An account was successfully logged on.")) << message();
  sim::messages::setMessage(publisher->resourceFile, 4624, "Logon of %6 by %10.");
  // %6 is the user, and %10 is replaced by its reference, which in turn becomes the parameter
  // text.
  EXPECT_EQ("Logon of alice by Impersonation.", message());
  sim::messages::setMessage(publisher->parameterFile, 1833, "Delegation\r\n");
  // The new parameter text ends in a line break, and the message must not contain it: the full
  // stop follows the word directly.
  EXPECT_EQ("Logon of alice by Delegation.", message());
  api_.close(meta);
  api_.close(event);
  api_.close(sub);
}

// A buffer large enough at once takes the values in one call, as they come in two.
TEST_F(EvtTest, RendersIntoALargeEnoughBufferInOneCall) {
  writeEvtRecords("Security", {evtLogonXml("alice")});
  EVT_HANDLE sub = nullptr;
  EVT_HANDLE event = oldestRecord(u"Security", sub);
  ASSERT_NE(nullptr, event);
  // This call also creates systemContext_, which the single render below uses.
  const std::vector<EVT_VARIANT> twice = systemValues(event);
  // The 64 extra variants are room for the strings, GUID and SID that are stored behind the
  // values. A vector of variants rather than bytes also gives the buffer the right alignment.
  std::vector<EVT_VARIANT> once(EvtSystemPropertyIdEND + 64);
  DWORD used = 0;
  DWORD count = 0;
  // The size is passed in bytes, not in variants.
  ASSERT_TRUE(api_.render(systemContext_, event, EvtRenderEventValues, static_cast<DWORD>(once.size() * sizeof(EVT_VARIANT)),
                          once.data(), &used, &count));
  EXPECT_EQ(static_cast<DWORD>(EvtSystemPropertyIdEND), count);
  EXPECT_EQ(twice[EvtSystemEventRecordId].UInt64Val, once[EvtSystemEventRecordId].UInt64Val);
  EXPECT_EQ(sim::utf16To8(twice[EvtSystemProviderName].StringVal), sim::utf16To8(once[EvtSystemProviderName].StringVal));
  EXPECT_EQ(u"Security", std::u16string(once[EvtSystemChannel].StringVal));
  // The two results lie in different buffers, so what the pointers lead to is compared and not the
  // pointers themselves.
  EXPECT_EQ(0, std::memcmp(twice[EvtSystemProviderGuid].GuidVal, once[EvtSystemProviderGuid].GuidVal, sizeof(GUID)));
  EXPECT_NE(nullptr, once[EvtSystemUserID].SidVal);
  api_.close(event);
  api_.close(sub);
}

TEST_F(EvtTest, InjectedFaultsReachTheCaller) {
  writeEvtRecords("Security", {evtLogonXml("f")});
  EVT_HANDLE sub = subscribe(u"Security", EvtSubscribeStartAtOldestRecord);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  for (const DWORD code : {static_cast<DWORD>(RPC_S_INVALID_BOUND), ERROR_TIMEOUT}) {
    // Each injected fault is used up by one call, so it is set again for every code.
    Velun::test::injectFault("EvtNext", code);
    EXPECT_FALSE(api_.next(sub, 200, &event, 100, 0, &returned));
    EXPECT_EQ(code, GetLastError());
  }
  // The failed calls must not have moved the subscription past its record.
  ASSERT_TRUE(api_.next(sub, 1, &event, 100, 0, &returned));  // the record is still there
  Velun::test::injectFault("EvtRender", ERROR_INVALID_DATA);
  DWORD used = 0;
  // With no buffer this call would normally report one that is too small, so the other error can
  // only come from the fault.
  EXPECT_FALSE(api_.render(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, nullptr));
  EXPECT_EQ(ERROR_INVALID_DATA, GetLastError());
  EVT_HANDLE meta = api_.openPublisher(nullptr, u"Microsoft-Windows-Security-Auditing", nullptr, 0, 0);
  for (const DWORD code : {ERROR_EVT_MESSAGE_NOT_FOUND, ERROR_EVT_UNRESOLVED_VALUE_INSERT,
                           ERROR_EVT_MESSAGE_LOCALE_NOT_FOUND, ERROR_MUI_FILE_NOT_FOUND}) {
    Velun::test::injectFault("EvtFormatMessage", code);
    // Again a sizing call, whose usual error differs from each injected code.
    EXPECT_FALSE(api_.format(meta, event, 0, 0, nullptr, EvtFormatMessageEvent, 0, nullptr, &used));
    EXPECT_EQ(code, GetLastError());
  }
  // A library whose entry point is missing: the reader's "missing symbol" path.
  sim::addFault({0, "GetProcAddress", "wevtapi.dll!EvtFormatMessage", ERROR_PROC_NOT_FOUND, 1, 0});
  EXPECT_EQ(nullptr, GetProcAddress(api_.module, "EvtFormatMessage"));
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  // The fault applies to a single lookup: the same name is found again on the second try.
  EXPECT_NE(nullptr, GetProcAddress(api_.module, "EvtFormatMessage"));
  EXPECT_EQ(nullptr, GetProcAddress(api_.module, "EvtExportLog"));
  EXPECT_EQ(nullptr, LoadLibraryA("nosuch.dll"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  api_.close(meta);
  api_.close(event);
  api_.close(sub);
  // The second close of the same handle must be refused, so a closed handle isn't taken for a live
  // one.
  EXPECT_FALSE(api_.close(sub));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // A handle of another kind is refused and stays open.
  const HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, other);
  EXPECT_FALSE(api_.close(other));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // Setting the event succeeds only if the refused close left the handle open.
  EXPECT_TRUE(SetEvent(other));
  EXPECT_TRUE(CloseHandle(other));
}

}  // namespace
}  // namespace win
