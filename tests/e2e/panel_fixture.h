// kv610ui end to end: the real binary on the headless display, driven through its control FIFO,
// in a private namespace whose /mnt and /tmp are its own (the layout configuration, the
// factory-reset script and the call-control socket live at fixed paths there). The test can play
// the call-control service with FakeService.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hex_dump.h"
#include "pictures.h"
#include "sandbox.h"
#include "screen_layout.h"
#include "wait.h"

namespace panel_e2e {

using sandbox::Bytes;

inline constexpr char kWorkDir[] = "/mnt/panel";
inline constexpr char kControl[] = "/mnt/panel/control";
inline constexpr char kSnap[] = "/mnt/panel/snap.png";
inline constexpr char kOut[] = "/mnt/panel.out";
inline constexpr char kErr[] = "/mnt/panel.err";
inline constexpr char kConfig[] = "/mnt/sdcard/mg/kv610.conf";
inline constexpr char kServicePath[] = "/tmp/kv610ipc";

// Flat fixture colours, each picture its own. Keyed pictures have their top-left 16x16 (one whole
// JPEG block of every component) in kKey, so that the whole corner decodes to exactly the key.
inline constexpr Rgb8 kBackground = {16, 32, 64};
inline constexpr Rgb8 kKey = {200, 0, 200};
inline constexpr Rgb8 kNumberLabel = {224, 32, 32};
inline constexpr Rgb8 kFloorLabel = {32, 224, 32};
inline constexpr Rgb8 kDashLabel = {32, 32, 224};
inline constexpr Rgb8 kOther = {240, 240, 240};
inline constexpr Rgb8 kCursor = {250, 250, 120};
Rgb8 DigitColour(int digit);

// The status banners, in the order of their colours.
enum Banner { kIdle, kFloor1, kFloor2, kDash, kReady, kRing, kInCall, kNoAnswer, kBannerCount };
Rgb8 BannerColour(Banner banner);
const char* BannerName(int banner);  // "none" for anything else

bool Near(Rgb8 a, Rgb8 b, int tolerance = 12);
std::string Show(Rgb8 c);

// The 24 pictures under kWorkDir/res.
void WriteFixturePictures();

// The x of digit slot 0..6; every box is LAYOUT_DIGIT_WIDTH x LAYOUT_DIGIT_HEIGHT at
// LAYOUT_DIGIT_Y.
inline constexpr int SlotX(int slot) {
  return PanelLayout[LAYOUT_SLOT_X + slot];
}
// Which banner the snapshot shows (BannerName gives its name), or -1.
int BannerOf(const Png& png);
// The seven slots as text: the digit, '_' for the cursor, '.' for the bare background and '?' for
// anything else. ".12_..." is "12" typed into 3/2/1 fields with the cursor shown.
std::string SlotsOf(const Png& png);

// The binary, opened before /tmp is covered: the build may live under it.
extern int panel_binary;
// First thing in main(): enters the namespace (sandbox::Enter), opens kv610ui, runs
// before_tmp (for anything else that has to be read from the real /tmp) and puts a tmpfs on /tmp.
// Exits with 2 when any of it fails.
void EnterPanelSandbox(int argc, char** argv, const std::function<void()>& before_tmp = {});

using sandbox::NowMs;

struct Panel {
  pid_t pid = -1;
};
// Starts kv610ui in kWorkDir on the headless display with the manual clock and the control FIFO;
// env adds or overrides variables ("KVGUI_CLOCK=real"). Output in kOut and kErr, emptied first.
bool StartPanel(Panel* p, const std::vector<std::string>& env = {});
// Waits for the panel to end; its wait status, or -1 after timeout_ms (it is then killed).
int WaitExit(Panel* p, int timeout_ms);
// For a panel told to close: it must exit with status 0 within a second, whatever its link is
// doing (fatal failures when it does not end or fails; call with ASSERT_NO_FATAL_FAILURE).
void ExpectPromptExit(Panel* p);
// Writes lines to the control FIFO once the panel has it open.
bool Control(const std::string& lines, int timeout_ms = 5000);
// A snapshot of the screen, taken after every control line written before it was handled.
bool Snap(Png* png);
// Closes the panel through its window and returns its wait status (-1 if it did not end).
int ClosePanel(Panel* p);
// Control lines: a "key C" for each character, and n ticks of 500 ms.
std::string Keys(const std::string& keys);
std::string Ticks(int n);

std::string PanelOut();
std::string PanelErr();
// Waits until the panel's standard output holds text at least times times.
bool WaitForOut(const std::string& text, int timeout_ms = 5000, int times = 1);
// Every line of expected stands in text as a whole line, in this order, other lines between.
bool HasLinesInOrder(const std::string& text, const std::string& expected);

// A 40-byte record: cmd, number (NUL-padded), status, little-endian.
Bytes Record(int32_t cmd, const std::string& number = "", int32_t status = 0);
inline Bytes StatusRecord(int32_t status) {
  return Record(3, "", status);
}

// The call-control service's end of the link, played by the test.
class FakeService {
 public:
  FakeService() = default;
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() { Stop(); }

  // Listens on kServicePath (replacing an old socket file) with this backlog.
  bool Listen(int backlog = 4);
  // Accepts the panel's next connection and waits until its receiver reads from it.
  bool Accept(int timeout_ms = 5000);
  // Accepts the next connection in the backlog, whoever made it, and waits for nothing more.
  bool AcceptAny(int timeout_ms);
  // Sends bytes and waits until the panel's receiver has handled `passes` receives of them and is
  // back in its next one: everything the panel does with them is done when this returns.
  bool Deliver(const Bytes& bytes, int passes = 1);
  // One whole record from the panel, or false after timeout_ms.
  bool Read(Bytes* record, int timeout_ms = 5000);
  // Nothing arrives from the panel for ms.
  bool Quiet(int ms);
  // Closes the panel's connection.
  void Drop();
  // Stops listening and removes the socket file; the connection is closed too.
  void Stop();

  int connection() const { return connection_; }

 private:
  int listener_ = -1;
  int connection_ = -1;
};

// Per test: the work directory with the fixture pictures; at the end the panel is killed if still
// running and its standard error checked for sanitizer reports.
class PanelTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes the layout configuration.
  static void Configure(const std::string& text);
  Panel panel_;
};

// A panel connected to the test's own stand-in for the call-control service.
class ConnectedPanelTest : public PanelTest {
 protected:
  // Starts the panel with this layout and accepts its connection.
  void StartConnected(const std::string& config);
  // Sends control lines (keys, ticks) and returns the screen once the panel has handled them.
  Png Screen(const std::string& lines = "");
  // The end of a test or case: the panel closes with status 0, the service stops.
  void Finish();
  FakeService service_;
};

}  // namespace panel_e2e
