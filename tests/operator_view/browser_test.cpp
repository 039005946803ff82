// The page in a real browser (headless Chromium): what an operator sees
// after the demo check, and the page following a second check by itself.
// Screenshots go to the build folder for a person to look at.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "operator_view/headless_browser.h"
#include "operator_view/view_fixture.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = testing::find_chromium();
    if (!chromium_) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    journal_ = std::make_unique<Journal>(dir_ / "journal");
    testing::fill_demo_journal(*journal_);
    view_ = std::make_unique<OperatorView>(journal_.get(), cell_.provider(),
                                           OperatorViewOptions{.listen = {.host = "127.0.0.1", .port = 0}});
    url_ = "http://127.0.0.1:" + std::to_string(view_->port()) + "/";
  }
  static fs::path shot(const std::string& name) { return fs::path(KX71_TEST_OUTPUT_DIR) / ("operator-view-" + name + ".png"); }

  std::optional<fs::path> chromium_;
  testing::TempFolder dir_;
  std::unique_ptr<Journal> journal_;
  testing::FakeCell cell_;
  std::unique_ptr<OperatorView> view_;
  std::string url_;
};

constexpr auto kWait = std::chrono::seconds(20);
constexpr const char* kImageLoaded =
    "document.getElementById('check-img').dataset.loaded === 'yes' && document.getElementById('check-img').naturalWidth > 0";

TEST_F(Browser, ShowsTheLastCheckAndFollowsTheNextWithoutReload) {
  testing::HeadlessBrowser browser(*chromium_, url_, 1280, 800);
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '5' && document.querySelectorAll('#boxes tbody tr').length > 0", kWait));
  ASSERT_TRUE(browser.wait_for(kImageLoaded, kWait)) << "the result image did not load";
  EXPECT_EQ(browser.evaluate("document.getElementById('check-img').naturalWidth"), 4000);

  // The boxes table says what the reply said.
  const json rows = browser.evaluate(
      "[...document.querySelectorAll('#boxes tbody tr')].map(tr => [...tr.cells].map(td => td.textContent))");
  EXPECT_EQ(rows, json(testing::boxes_of_reply(testing::sample_record().reply)));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "3 grinding boxes");
  EXPECT_EQ(browser.evaluate("document.getElementById('master-state').textContent"), "Connected");
  EXPECT_EQ(browser.evaluate("document.getElementById('robot-state').textContent"), "Not connected");
  ASSERT_TRUE(browser.wait_for("document.getElementById('live').textContent === 'LIVE'", kWait));
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#stage-bar span').length"), 10);
  EXPECT_EQ(browser.evaluate("document.getElementById('reply').textContent"), testing::sample_record().reply);
  browser.screenshot(shot("last-check-1280x800"), 1280, 800);
  browser.screenshot(shot("last-check-tablet-820x1180"), 820, 1180);

  // A second check: the photograph could not be read. The page turns to it
  // by itself (the marker shows it was not reloaded), and says so plainly.
  browser.evaluate("window.notReloaded = true");
  CheckRecord unreadable = testing::sample_record(CheckOutcome::read_failure, std::chrono::system_clock::now());
  journal_->submit(unreadable, dir_ / "absent.jpg", {});
  journal_->flush();
  view_->notify();
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '6'", kWait)) << "the page did not follow";
  EXPECT_EQ(browser.evaluate("window.notReloaded === true"), true);
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome').dataset.outcome"), "read_failure");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "Photo unreadable: not checked");
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#boxes tbody tr').length"), 0);
  EXPECT_EQ(browser.evaluate("document.getElementById('no-image').hidden"), false);
  browser.screenshot(shot("unreadable-photo-1280x800"), 1280, 800);

  // The robot connects: the header follows.
  CellStatus s = cell_.status();
  s.robot = {.connected = true, .address = "192.168.10.30:40001", .since = std::chrono::system_clock::now()};
  s.check_running_since = std::chrono::system_clock::now();
  cell_.set(s);
  view_->notify();
  EXPECT_TRUE(browser.wait_for("document.getElementById('robot-state').textContent === 'Connected'", kWait));
  EXPECT_TRUE(browser.wait_for("!document.getElementById('running').hidden", kWait));
}

TEST_F(Browser, HistoryFiltersAndOpensACheck) {
  testing::HeadlessBrowser browser(*chromium_, url_ + "#/history", 1280, 800);
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 5", kWait));
  EXPECT_EQ(browser.evaluate("document.querySelector('#history tbody tr td').textContent"), "5");  // newest first
  browser.screenshot(shot("history-1280x800"), 1280, 800);
  browser.screenshot(shot("history-tablet-820x1180"), 820, 1180);

  browser.evaluate("document.getElementById('f-outcome').value = 'read_failure'; document.getElementById('f-apply').click()");
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 1", kWait));
  EXPECT_EQ(browser.evaluate("document.querySelector('#history tbody .tag').textContent"), "Photo unreadable");

  // Opening a row shows that check with its photograph.
  browser.evaluate("document.getElementById('f-outcome').value = 'no_defects'; document.getElementById('f-apply').click()");
  ASSERT_TRUE(browser.wait_for("document.querySelector('#history tbody tr td')?.textContent === '3'", kWait));
  browser.evaluate("document.querySelector('#history tbody tr').click()");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '3'", kWait));
  EXPECT_EQ(browser.evaluate("location.hash"), "#/check/3");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "No defect found");
  ASSERT_TRUE(browser.wait_for(kImageLoaded, kWait));
  browser.evaluate("document.getElementById('show-photo').click()");
  EXPECT_TRUE(browser.wait_for(std::string(kImageLoaded) + " && document.getElementById('check-img').src.endsWith('/api/checks/3/photo')", kWait));
}

// Every outcome in its own words and colour, on the check and in the
// history; a plate whose defects are all too small is not called clean, and
// a failure's own message waits behind a click.
TEST_F(Browser, EachOutcomeSaysWhatHappened) {
  const WallTime now = std::chrono::system_clock::now();
  journal_->submit(testing::sample_record(CheckOutcome::below_threshold, now), testing::demo_photo(), {});  // 6
  journal_->submit(testing::sample_record(CheckOutcome::none_boxed, now), testing::demo_photo(), {});       // 7
  journal_->flush();
  struct Case {
    int id;
    const char* outcome;
    const char* words;
    const char* tag;
  };
  const Case kCases[] = {
      {1, "read_failure", "Photo unreadable: not checked", "Photo unreadable"},
      {2, "no_region", "No workpiece found", "No workpiece"},
      {3, "no_defects", "No defect found", "No defect"},
      {4, "error", "The check failed", "Check failed"},
      {5, "boxes", "3 grinding boxes", "Boxes"},
      {6, "below_threshold", "No box: every defect is below the threshold", "All below threshold"},
      {7, "none_boxed", "Defects found, no box made", "Defects, no box"},
  };
  testing::HeadlessBrowser browser(*chromium_, url_ + "#/check/1", 1280, 800);
  std::set<std::string> colours, tag_colours;
  for (const Case& c : kCases) {
    browser.evaluate("location.hash = '#/check/" + std::to_string(c.id) + "'");
    ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '" + std::to_string(c.id) + "'", kWait)) << c.outcome;
    EXPECT_EQ(browser.evaluate("document.getElementById('outcome').dataset.outcome"), c.outcome);
    EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), c.words) << c.outcome;
    colours.insert(browser.evaluate("getComputedStyle(document.getElementById('outcome')).borderLeftColor"));
    EXPECT_EQ(browser.evaluate("document.getElementById('failure').hidden"), std::string(c.outcome) != "error") << c.outcome;
  }
  EXPECT_EQ(colours.size(), std::size(kCases)) << "two outcomes share a colour";

  // Below the threshold: how many, how large, against what.
  browser.evaluate("location.hash = '#/check/6'");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '6'", kWait));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-detail').textContent"),
            "1 defect, the largest 950 px; MIN_DEFECT_AREA is 5000 px");
  browser.screenshot(shot("below-threshold-1280x800"), 1280, 800);

  // The failure: plain words, the message behind a click.
  browser.evaluate("location.hash = '#/check/4'");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '4'", kWait));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').innerText"), "The check failed");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome').innerText.includes('polygon')"), false);
  browser.evaluate("document.querySelector('#failure summary').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome').innerText.includes('polygon with an odd number of values')"), true);

  // The history: each outcome's tag, and the filter finds it alone.
  browser.evaluate("location.hash = '#/history'");
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 7", kWait));
  for (const Case& c : kCases) {
    browser.evaluate(std::string("document.getElementById('f-outcome').value = '") + c.outcome +
                     "'; document.getElementById('f-apply').click()");
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 1 && "
                                 "document.querySelector('#history tbody tr td').textContent === '" + std::to_string(c.id) + "'", kWait))
        << c.outcome;
    EXPECT_EQ(browser.evaluate("document.querySelector('#history tbody .tag').textContent"), c.tag) << c.outcome;
    const std::string colour = browser.evaluate("(s => s.color + ' on ' + s.backgroundColor)(getComputedStyle(document.querySelector('#history tbody .tag')))");
    tag_colours.insert(colour);
  }
  EXPECT_EQ(tag_colours.size(), std::size(kCases)) << "two outcomes share a tag colour";
}

}  // namespace
}  // namespace kx71
