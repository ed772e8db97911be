// The message manager's writer and reader against the independent XDR peer,
// its senders' refusals and cuts, and its trace lines. The manager here has
// the service's tables but no transport (the two-process tests carry real
// requests).
#include "overlay/message_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/testing/captured_log.h"
#include "overlay/testing/wire_peer.h"

namespace kyx {
namespace {

using testing::BareManager;
using testing::Handle;

// Records the owner callback has received, in order. It is global because the callback is a plain
// function pointer, and it is shared by the tests, so SetUp empties it.
std::vector<KYXOverlayEvent> gHeard;

// Copies the record, since the one passed in ends with the call. Both managers of the fixture
// report here.
void Record(uint64_t, const KYXOverlayEvent* event) {
  gHeard.push_back(*event);
}

// Zeroing the whole record, unused bytes included, is what lets the round-trip test compare
// records with memcmp.
KYXOverlayEvent Event(uint32_t id, uint32_t window, uint32_t first = 0, uint32_t second = 0) {
  KYXOverlayEvent e;
  std::memset(&e, 0, sizeof(e));
  e.eventId = id;
  e.windowId = window;
  e.args.first = first;
  e.args.second = second;
  return e;
}

// Fills a pattern that starts 1, 38, 75 and repeats only after 256 bytes, so shifted or lost bytes
// show. The fill stops at 1024 but the length is stored uncut, which lets a test offer the writer
// a length of 1025.
KYXOverlayEvent Message(uint32_t id, uint32_t window, uint32_t length) {
  KYXOverlayEvent e = Event(id, window);
  for (uint32_t i = 0; i < length && i < kOverlayMaxMsgBytes; ++i)
    e.msg.data[i] = static_cast<uint8_t>(i * 37 + 1);
  e.msg.length = length;
  return e;
}

// Each coordinate grows at its own rate, so swapped fields are noticed: rectangle 1 is {-3, -99,
// 8, 13}. nRects must not exceed the record's 64 slots, as nothing here checks it.
KYXOverlayEvent Region(uint32_t window, int32_t nRects) {
  KYXOverlayEvent e = Event(KYX_OVERLAY_CLIP_REGION_CHANGED, window);
  e.clip.nRects = nRects;
  for (int32_t i = 0; i < nRects; ++i) {
    e.clip.rects[i] = {-i * 3, i - 100, i * 7 + 1, i * 11 + 2};
  }
  return e;
}

// Writes bytes the way the peer's descriptions do: two lowercase digits each, and "-" for an empty
// blob.
std::string Hex(const void* data, size_t size) {
  if (size == 0) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = static_cast<const uint8_t*>(data)[i];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Keeps the command and parameter lines of the peer's description and drops the rest, so the
// expected texts need not cover the frame's other lines.
std::string PeerParams(const std::string& description) {
  std::string out;
  std::istringstream lines(description);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("command ", 0) == 0 || line.rfind("param ", 0) == 0) out += line + "\n";
  }
  return out;
}

// Gives each test one client and one guest manager. Neither has a transport, so sends stop at the
// ready check unless a test changes the state itself.
class MessageMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHeard.clear();
    // The user data differ on purpose: 7 makes the log add a context number, while 100 is just
    // past the range that gets one.
    client_ = BareManager(0, Record, 7);
    guest_ = BareManager(1, Record, 100);
    ASSERT_TRUE(client_ && guest_);
  }

  // Runs the external peer once: "decode" turns a frame into text, "encode" turns text into a
  // frame. It uses EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  std::string Peer(const char* mode, const std::string& input) {
    bool ok = false;
    std::string out = testing::RunXdrPeer(KYX_PYTHON, KYX_XDR_PEER, mode, input, &ok);
    EXPECT_TRUE(ok) << "the XDR peer (" << KYX_PYTHON << " with xdrlib) did not run";
    return out;
  }

  std::unique_ptr<KYXOverlayMessageMgr> client_;
  std::unique_ptr<KYXOverlayMessageMgr> guest_;
};

// Every message id with edge values: the peer reads the command and each
// parameter's type and value as the table gives them, and our reader gets
// the same record back.
TEST_F(MessageMgrTest, EveryMessageEncodesAsTabledAndDecodesToTheSameRecord) {
  // The service's variants carry empty blobs: a 0-byte message is sent.
  KYXOverlayEvent msg0 = Message(KYX_OVERLAY_GUEST_USER_MSG, 9, 0);
  // One byte and 1024 bytes are the smallest non-empty and the largest message the writer takes;
  // regions of 2 and 64 rectangles are the matching ends for clips.
  KYXOverlayEvent msg1 = Message(KYX_OVERLAY_GUEST_USER_MSG, 9, 1);
  KYXOverlayEvent msg1024 = Message(KYX_OVERLAY_CLIENT_USER_MSG, 9, 1024);
  KYXOverlayEvent region2 = Region(0xABCDu, 2);
  KYXOverlayEvent region64 = Region(0xABCDu, 64);
  // In the expected lines the dash stands where a name would be, since parameters are positional.
  // The number after it is the type: 19 for UINT32, 3 for INT32 and 65 for a blob.
  struct Case {
    KYXOverlayEvent event;
    std::string params;
  } cases[] = {
      {Event(101, 0x10, 5, 1), "param - 19 16\nparam - 19 5\nparam - 19 1\n"},
      {Event(102, 0xFFFFFFFF, 0xFFFFFFFF), "param - 19 4294967295\nparam - 19 4294967295\n"},
      {Event(103, 1, 6), "param - 19 1\nparam - 19 6\n"},
      {msg0, "param - 19 9\nparam - 65 -\n"},
      {msg1, "param - 19 9\nparam - 65 01\n"},
      {Event(201, 0x0400001A, 77, 1), "param - 19 67108890\nparam - 19 77\nparam - 19 1\n"},
      {Event(202, 2, 0), "param - 19 2\nparam - 19 0\n"},
      {Event(203, 3, 12), "param - 19 3\nparam - 19 12\n"},
      {Event(204, 4, 13), "param - 19 4\nparam - 19 13\n"},
      {Event(205, 5, static_cast<uint32_t>(-1920), static_cast<uint32_t>(-1)),
       "param - 19 5\nparam - 3 -1920\nparam - 3 -1\n"},
      {Event(206, 6, 0, 2147483647u), "param - 19 6\nparam - 3 0\nparam - 3 2147483647\n"},
      {Event(207, 7), "param - 19 7\n"},
      {Event(208, 8), "param - 19 8\n"},
      {Event(209, 9, 6), "param - 19 9\nparam - 3 6\n"},
      {msg1024, "param - 19 9\nparam - 65 " + Hex(msg1024.msg.data, 1024) + "\n"},
      {region2, "param - 19 43981\nparam - 3 2\nparam - 65 " + Hex(region2.clip.rects, 32) + "\n"},
      {region64,
       "param - 19 43981\nparam - 3 64\nparam - 65 " + Hex(region64.clip.rects, 1024) + "\n"},
      {Event(302, 12, 0xFF000001u), "param - 19 12\nparam - 19 4278190081\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KYXOverlayEventToString(c.event.eventId));
    // A new context for each case, because encoding appends and parameters of an earlier case
    // would otherwise remain.
    ChannelCtx context;
    char text[96];
    ASSERT_EQ(
        KYXOverlayMessageMgrEncode(client_.get(), &c.event, Handle(&context), text, sizeof(text)),
        nullptr);
    // The peer reads the finished frame, so an error made alike by our encoder and decoder would
    // still be found here.
    std::string description = Peer("decode", testing::FrameOf(&context));
    // The whole text is compared, so an extra, missing or reordered parameter fails as well as a
    // wrong value.
    EXPECT_EQ(PeerParams(description),
              "command 19 " + std::to_string(c.event.eventId) + "\n" + c.params);

    // Left uninitialised on purpose of the check below: the decoder has to clear it, or stray
    // bytes would break the comparison.
    KYXOverlayEvent back;
    ASSERT_EQ(
        KYXOverlayMessageMgrDecode(client_.get(), Handle(&context), &back, text, sizeof(text)),
        nullptr);
    EXPECT_EQ(std::memcmp(&back, &c.event, sizeof(back)), 0);
  }
}

// Three ids have no parameter list and fail before any parameter. The 1025-byte message has one
// and fails at its second parameter, so its text names "msg".
TEST_F(MessageMgrTest, WriterRefusesWhatHasNoParameterListOrCannotBeABlob) {
  struct Case {
    KYXOverlayEvent event;
    const char* failure;
  } cases[] = {
      {Event(301, 1, 1), "failed to send"},
      {Event(303, 1, 2), "failed to send"},
      {Event(400, 1), "failed to send"},
      {Message(KYX_OVERLAY_GUEST_USER_MSG, 1, 1025), "failed to set parameter \"msg\" for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ChannelCtx context;
    char text[96];
    const char* failure =
        KYXOverlayMessageMgrEncode(client_.get(), &c.event, Handle(&context), text, sizeof(text));
    ASSERT_NE(failure, nullptr);
    // Compares the characters, because the failure may be a literal or point into `text`.
    EXPECT_STREQ(failure, c.failure);
  }
}

// Frames the peer writes from hand-made descriptions reach the reader: the
// good ones are handed on, the rest dropped with their text.
TEST_F(MessageMgrTest, ReaderAcceptsOrDropsPeerFramesWithTheTabledTexts) {
  // 96 bytes are six rectangles of 16 bytes. The values rise by one, so a wrong offset in the copy
  // would show.
  std::string rects3(96, '\0');
  for (size_t i = 0; i < rects3.size(); ++i) rects3[i] = static_cast<char>(i);
  // For accepted frames the last four numbers are the expected record, where `first` is nRects in
  // a region; for dropped frames they are unused.
  struct Case {
    const char* name;
    std::string body;     // command and parameter lines
    const char* failure;  // null: accepted
    uint32_t id, window, first, second;
  } cases[] = {
      {"ready without flags", "command 19 101\nparam - 19 7\nparam - 19 3\n", nullptr, 101, 7, 3,
       0},
      {"registered without flags", "command 19 201\nparam - 19 8\nparam - 19 4\n", nullptr, 201, 8,
       4, 0},
      {"registered with flags", "command 19 201\nparam - 19 8\nparam - 19 4\nparam - 19 1\n",
       nullptr, 201, 8, 4, 1},
      {"flags as INT32", "command 19 101\nparam - 19 7\nparam - 19 3\nparam - 3 1\n",
       "parameter \"flags\" is not a UINT32 for", 0, 0, 0, 0},
      {"x as UINT32", "command 19 205\nparam - 19 7\nparam - 19 3\nparam - 3 1\n",
       "parameter \"x\" is not a INT32 for", 0, 0, 0, 0},
      {"y missing", "command 19 205\nparam - 19 7\nparam - 3 3\n",
       "failed to get parameter \"y\" for", 0, 0, 0, 0},
      {"no window", "command 19 207\n", "failed to get parameter \"windowId\" for", 0, 0, 0, 0},
      {"window as a string", "command 19 208\nparam - 30 w\n",
       "parameter \"windowId\" is not a UINT32 for", 0, 0, 0, 0},
      {"userArgs missing", "command 19 202\nparam - 19 2\n",
       "failed to get parameter \"userArgs\" for", 0, 0, 0, 0},
      {"msg as UINT32", "command 19 104\nparam - 19 2\nparam - 19 2\n",
       "parameter \"msg\" is not a BUFFER for", 0, 0, 0, 0},
      {"msg of 1025 bytes",
       "command 19 210\nparam - 19 2\nparam - 65 " + std::string(2050, 'a') + "\n",
       "parameter \"msg\" is too big", 0, 0, 0, 0},
      {"ltrb as INT32", "command 19 211\nparam - 19 2\nparam - 3 2\nparam - 3 0\n",
       "parameter \"ltrb\" is not a ARRAY for", 0, 0, 0, 0},
      {"ltrb over 1024 bytes",
       "command 19 211\nparam - 19 2\nparam - 3 2\nparam - 65 " + std::string(2080, '0') + "\n",
       "parameter \"ltrb\" is too big", 0, 0, 0, 0},
      {"nRects 1",
       "command 19 211\nparam - 19 2\nparam - 3 1\nparam - 65 " + Hex(rects3.data(), 16) + "\n",
       "parameter \"nRects\" is out of range for", 0, 0, 0, 0},
      {"nRects 65",
       "command 19 211\nparam - 19 2\nparam - 3 65\nparam - 65 " + Hex(rects3.data(), 96) + "\n",
       "parameter \"nRects\" is out of range for", 0, 0, 0, 0},
      {"nRects beyond the blob",
       "command 19 211\nparam - 19 2\nparam - 3 7\nparam - 65 " + Hex(rects3.data(), 96) + "\n",
       "parameter \"nRects\" is out of range for", 0, 0, 0, 0},
      {"nRects within the blob",
       "command 19 211\nparam - 19 2\nparam - 3 6\nparam - 65 " + Hex(rects3.data(), 96) + "\n",
       nullptr, 211, 2, 6, 0},
      {"command 301", "command 19 301\nparam - 19 1\n", "failed to process", 0, 0, 0, 0},
      {"command 303", "command 19 303\nparam - 19 1\n", "failed to process", 0, 0, 0, 0},
      {"command 400", "command 19 400\nparam - 19 1\n", "failed to process", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so records of the previous case must go before this one is
    // judged.
    gHeard.clear();
    // Trace level is needed because a received region is logged there; at debug level its line
    // would be missing.
    testing::CapturedLog log(kLogTrace);
    std::string frame = Peer("encode", "frame 1 0\ntype 1\n" + c.body + "rc 0\n");
    ChannelCtx context;
    ASSERT_TRUE(testing::ContextOf(frame, &context));
    // Enters through the transport's callback, so decoding, logging and the hand-over to the owner
    // are tested together.
    OnTransportMsgRecv(client_.get(), Handle(&context));
    if (c.failure == nullptr) {
      ASSERT_EQ(gHeard.size(), 1u);
      EXPECT_EQ(gHeard[0].eventId, c.id);
      EXPECT_EQ(gHeard[0].windowId, c.window);
      EXPECT_EQ(gHeard[0].args.first, c.first);
      // The second word is no parameter of a region, so its rectangles are compared as bytes
      // instead.
      if (c.id != KYX_OVERLAY_CLIP_REGION_CHANGED) {
        EXPECT_EQ(gHeard[0].args.second, c.second);
      } else {
        EXPECT_EQ(std::memcmp(gHeard[0].clip.rects, rects3.data(), 96), 0);
      }
      EXPECT_TRUE(log.Contains("received ")) << "no trace line";
    } else {
      EXPECT_TRUE(gHeard.empty());
      // The trailing space belongs to the log line, where the event name follows the failure text;
      // it shows that the text is complete.
      EXPECT_TRUE(log.Contains(std::string("OnTransportMsgRecv()|") + c.failure + " "))
          << c.failure;
    }
    // The reader leaves the request as it came: it goes back as the
    // empty response.
    EXPECT_EQ(context.GetReturnValCount(), 0u);
  }
}

// Each send returns false here because the managers are not ready, so the log text is what tells a
// refusal from a message that reached the writer.
TEST_F(MessageMgrTest, UserMessagesAreRefusedWhenNullOrTooLong) {
  testing::CapturedLog log(kLogDebug);
  // One byte over the limit, so the refused length is still backed by real memory.
  uint8_t bytes[1025] = {};
  EXPECT_FALSE(KYXOverlayMessageMgr_SendUserMsg(guest_.get(), 1, nullptr, 4));
  EXPECT_TRUE(log.Contains("|msg == NULL\n"));
  EXPECT_FALSE(KYXOverlayMessageMgr_SendUserMsg(guest_.get(), 1, bytes, 1025));
  EXPECT_TRUE(log.Contains("|message length is 1025, max is 1024\n"));
  // 1024 bytes pass the checks and reach the writer (not ready here), as
  // the guest's CLIENT_USER_MSG; the client's manager sends GUEST_USER_MSG.
  EXPECT_FALSE(KYXOverlayMessageMgr_SendUserMsg(guest_.get(), 1, bytes, 1024));
  // The line has no context suffix because the guest's user data is 100; the client's line below
  // ends in context 7.
  EXPECT_TRUE(log.Contains("not ready to send CLIENT_USER_MSG len(1024)\n"));
  EXPECT_FALSE(KYXOverlayMessageMgr_SendUserMsg(client_.get(), 1, bytes, 3));
  EXPECT_TRUE(log.Contains("not ready to send GUEST_USER_MSG len(3) in context 7\n"));
}

TEST_F(MessageMgrTest, ClipRegionsAreCutTo62VisibleRectanglesBehindDesktopAndClientArea) {
  // The lines for single rectangles are written only at verbose level.
  testing::CapturedLog log(kLogVerbose);
  KYXOverlayRect desktop{-1920, 0, 1920, 1080}, client{10, 20, 330, 260};
  // Eight more than the 62 that fit, so the cut must take place.
  std::vector<KYXOverlayRect> visible(70);
  for (int i = 0; i < 70; ++i) visible[i] = {i, i, i + 1, i + 2};
  // A null list is refused even though the count claims three rectangles.
  EXPECT_FALSE(
      KYXOverlayMessageMgr_ClipRegionChanged(guest_.get(), 0x33, &desktop, &client, nullptr, 3));
  EXPECT_TRUE(log.Contains("|pClipRects == NULL\n"));
  EXPECT_FALSE(KYXOverlayMessageMgr_ClipRegionChanged(guest_.get(), 0x33, &desktop, &client,
                                                      visible.data(), 70));
  EXPECT_TRUE(log.Contains("|number of rectangles is 70, max is 62\n"));
  // 62 visible rectangles and the fixed two make 64.
  EXPECT_TRUE(log.Contains("not ready to send CLIP_REGION_CHANGED overlay(0x33) nRects(64)\n"));
  EXPECT_TRUE(
      log.Contains("not ready to send CLIP_REGION_CHANGED Rect[0] = (-1920 ,   0) - (1920 ,1080)  "
                   "3840 x1080\n"));
  // Two rectangles stand before the visible ones, so Rect[63] is visible[61]: from (61, 61) to
  // (62, 63), which is 1 wide and 2 high.
  EXPECT_TRUE(
      log.Contains("CLIP_REGION_CHANGED Rect[63] = (  61 ,  61) - (  62 ,  63)     1 x   2\n"));
  EXPECT_FALSE(log.Contains("Rect[64]"));
  // Without this, lines of the earlier call could satisfy the next check.
  log.Clear();
  EXPECT_FALSE(KYXOverlayMessageMgr_ClipRegionChanged(guest_.get(), 0x33, &desktop, &client,
                                                      visible.data(), 0));
  // No visible rectangles is a legal region that holds just the desktop and the client area.
  EXPECT_TRUE(log.Contains("nRects(2)\n"));
}

TEST_F(MessageMgrTest, TracesAreWrittenAtTheirLevelsOnly) {
  // A position is logged at trace level, while the mode and state records are logged at debug
  // level.
  KYXOverlayEvent position = Event(205, 0x2A, 3, 4);
  KYXOverlayEvent mode = Event(209, 0x2A, 5);
  KYXOverlayEvent ready = Event(301, 0, 1);
  {
    // Each level has its own block, so one captured log ends before the next begins.
    testing::CapturedLog log(kLogInfo);
    KYXOverlayMessageMgrLog("Caller()", "sent", 7, &mode);
    EXPECT_TRUE(log.Lines().empty());
  }
  {
    testing::CapturedLog log(kLogDebug);
    KYXOverlayMessageMgrLog("Caller()", "sent", 7, &position);  // level 5
    KYXOverlayMessageMgrLog("Caller()", "sent", 7, &mode);
    KYXOverlayMessageMgrLog("Caller()", "sent", 100, &mode);
    KYXOverlayMessageMgrLog("Caller()", "ignoring", 0, &ready);
    // The full list is compared, which also proves that the position line was left out. User data
    // 7 and 0 get a context number, 100 does not.
    std::vector<std::string> expected = {
        "Caller()|sent LAYOUT_MODE_CHANGED overlay(0x2a) mode(LETTERBOX) in context 7\n",
        "Caller()|sent LAYOUT_MODE_CHANGED overlay(0x2a) mode(LETTERBOX)\n",
        "Caller()|ignoring STATE_CHANGE isReady(true) in context 0\n"};
    EXPECT_EQ(log.Lines(), expected);
  }
  {
    testing::CapturedLog log(kLogTrace);
    KYXOverlayMessageMgrLog("Caller()", "sent", 100, &position);
    EXPECT_TRUE(log.Contains("|sent WINDOW_POSITION_CHANGED overlay(0x2a) pos(3,4)\n"));
  }
}

// A manager starts not ready, so of these four calls the first and the third are changes and the
// others are repeats.
TEST_F(MessageMgrTest, ReadinessChangesReachTheOwnerOnce) {
  testing::CapturedLog log(kLogDebug);
  OnTransportStateChanged(client_.get(), 1);
  OnTransportStateChanged(client_.get(), 1);
  OnTransportStateChanged(client_.get(), 0);
  OnTransportStateChanged(client_.get(), 0);
  ASSERT_EQ(gHeard.size(), 2u);
  EXPECT_EQ(gHeard[0].eventId, KYX_OVERLAY_STATE_CHANGE);
  // Masks the word as the trace line does, since only its low byte carries the state.
  EXPECT_EQ(gHeard[0].args.first & 0xFF, 1u);
  EXPECT_EQ(gHeard[1].args.first & 0xFF, 0u);
  // Repeats are logged although the owner does not hear of them.
  EXPECT_EQ(log.Count("OnTransportStateChanged()|ignoring STATE_CHANGE"), 2u);
  EXPECT_FALSE(KYXOverlayMessageMgr_IsReady(client_.get()));
}

TEST(OverlayNamesTest, KnownValuesAndUnknownOnes) {
  EXPECT_STREQ(KYXOverlayEventToString(211), "CLIP_REGION_CHANGED");
  EXPECT_STREQ(KYXOverlayEventToString(303), "unknown303");
  // Unknown ids are printed as signed numbers, so 0xFFFFFFFF reads -1.
  EXPECT_STREQ(KYXOverlayEventToString(0xFFFFFFFFu), "unknown-1");
  EXPECT_STREQ(KYXOverlayLayoutModeToString(7), "MAX");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied.
  EXPECT_STREQ(KYXOverlayLayoutModeToString(-2147483647 - 1), "unknown-2147483648");
  EXPECT_STREQ(KYXOverlayFormatToString(2), "YV12");
  EXPECT_STREQ(KYXOverlayFormatToString(3), "unknown3");
  EXPECT_STREQ(KYXOverlayObjectStateToString(4), "SIDE_CHANNEL_CONNECTED");
  EXPECT_STREQ(KYXOverlayObjectStateToString(5), "unknown5");
  // For channel states -1 is a known value, not an unknown one.
  EXPECT_STREQ(KYXOverlayChannelStateToString(-1), "UNINITIALIZED");
  EXPECT_STREQ(KYXOverlayConnectionStateToString(3), "unknown3");
  EXPECT_EQ(KYXOverlayLayoutModeToHost(5), 5);
  // Each thread has its own text for unknown values.
  const char* here = KYXOverlayEventToString(1);
  std::string there;
  // The text is copied into a string inside the thread, since the thread's own buffer need not
  // outlive it, and join makes the copy visible here. With one shared buffer, `here` would now
  // read unknown2.
  std::thread([&] { there = KYXOverlayEventToString(2); }).join();
  EXPECT_STREQ(here, "unknown1");
  EXPECT_EQ(there, "unknown2");
}

}  // namespace
}  // namespace kyx
