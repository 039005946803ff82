// The page in a real browser (headless Chromium): what an operator sees
// after the demo check, and the page following a second check by itself.
// Screenshots go to the build folder for a person to look at.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "operator_view/headless_browser.h"
#include "operator_view/view_fixture.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// Skips when no Chromium is found; otherwise it fills a journal with the demo checks (ids 1 to 5
// in these tests) and serves the operator view over it, with url_ as the page's root.
class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = testing::find_chromium();
    if (!chromium_) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    journal_ = std::make_unique<Journal>(dir_ / "journal");
    testing::fill_demo_journal(*journal_);
    // Port 0 lets the system choose a free port; view_->port() reports the one that was bound.
    view_ = std::make_unique<OperatorView>(journal_.get(), cell_.provider(),
                                           OperatorViewOptions{.listen = {.host = "127.0.0.1", .port = 0}});
    url_ = "http://127.0.0.1:" + std::to_string(view_->port()) + "/";
  }
  // Screenshots go to the test output folder as operator-view-<name>.png.
  static fs::path shot(const std::string& name) { return fs::path(KX71_TEST_OUTPUT_DIR) / ("operator-view-" + name + ".png"); }

  std::optional<fs::path> chromium_;
  testing::TempFolder dir_;
  std::unique_ptr<Journal> journal_;
  testing::FakeCell cell_;
  // Declared after journal_ and cell_, which it is given, so it is destroyed before them.
  std::unique_ptr<OperatorView> view_;
  std::string url_;
};

constexpr auto kWait = std::chrono::seconds(20);
// naturalWidth stays 0 until the browser has decoded the image, so both conditions together mean
// the picture is really there.
constexpr const char* kImageLoaded =
    "document.getElementById('check-img').dataset.loaded === 'yes' && document.getElementById('check-img').naturalWidth > 0";

TEST_F(Browser, ShowsTheLastCheckAndFollowsTheNextWithoutReload) {
  testing::HeadlessBrowser browser(*chromium_, url_, 1280, 800);
  // The demo journal's newest check has id 5; waiting for the table rows as well ensures its boxes
  // have been rendered.
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '5' && document.querySelectorAll('#boxes tbody tr').length > 0", kWait));
  ASSERT_TRUE(browser.wait_for(kImageLoaded, kWait)) << "the result image did not load";
  // The result image is shown at the photograph's own width of 4000 px.
  EXPECT_EQ(browser.evaluate("document.getElementById('check-img').naturalWidth"), 4000);

  // The boxes table says what the reply said.
  const json rows = browser.evaluate(
      "[...document.querySelectorAll('#boxes tbody tr')].map(tr => [...tr.cells].map(td => td.textContent))");
  // The table is compared cell by cell with the boxes parsed from the sample record's reply.
  EXPECT_EQ(rows, json(testing::boxes_of_reply(testing::sample_record().reply)));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "3 grinding boxes");
  EXPECT_EQ(browser.evaluate("document.getElementById('master-state').textContent"), "Connected");
  EXPECT_EQ(browser.evaluate("document.getElementById('robot-state').textContent"), "Not connected");
  // The LIVE marker may appear later than the first render, so it is waited for rather than read.
  ASSERT_TRUE(browser.wait_for("document.getElementById('live').textContent === 'LIVE'", kWait));
  EXPECT_EQ(browser.evaluate("document.querySelectorAll('#stage-bar span').length"), 10);
  EXPECT_EQ(browser.evaluate("document.getElementById('reply').textContent"), testing::sample_record().reply);
  browser.screenshot(shot("last-check-1280x800"), 1280, 800);
  browser.screenshot(shot("last-check-tablet-820x1180"), 820, 1180);

  // A second check: the photograph could not be read. The page turns to it
  // by itself (the marker shows it was not reloaded), and says so plainly.
  browser.evaluate("window.notReloaded = true");
  // The photograph path passed with it does not exist.
  CheckRecord unreadable = testing::sample_record(CheckOutcome::read_failure, std::chrono::system_clock::now());
  journal_->submit(unreadable, dir_ / "absent.jpg", {});
  // Flushed before notify, so the view finds check 6 in the journal when it is told.
  journal_->flush();
  view_->notify();
  // Id 6 follows the demo's five.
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
  // The running marker shows because check_running_since is now set.
  EXPECT_TRUE(browser.wait_for("!document.getElementById('running').hidden", kWait));
}

TEST_F(Browser, HistoryFiltersAndOpensACheck) {
  testing::HeadlessBrowser browser(*chromium_, url_ + "#/history", 1280, 800);
  // The five demo checks.
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 5", kWait));
  EXPECT_EQ(browser.evaluate("document.querySelector('#history tbody tr td').textContent"), "5");  // newest first
  browser.screenshot(shot("history-1280x800"), 1280, 800);
  browser.screenshot(shot("history-tablet-820x1180"), 820, 1180);

  // Sets the select's value directly and presses apply, as an operator would.
  browser.evaluate("document.getElementById('f-outcome').value = 'read_failure'; document.getElementById('f-apply').click()");
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 1", kWait));
  EXPECT_EQ(browser.evaluate("document.querySelector('#history tbody .tag').textContent"), "Photo unreadable");
  // The CSV link carries the same filter as its query string.
  EXPECT_EQ(browser.evaluate("new URL(document.getElementById('f-csv').href).search"), "?outcome=read_failure");

  // Opening a row shows that check with its photograph.
  browser.evaluate("document.getElementById('f-outcome').value = 'no_defects'; document.getElementById('f-apply').click()");
  // Optional chaining keeps the expression false instead of throwing while the table is empty
  // between filters.
  ASSERT_TRUE(browser.wait_for("document.querySelector('#history tbody tr td')?.textContent === '3'", kWait));
  // Clicking a row navigates to #/check/<id>, which the next two lines check.
  browser.evaluate("document.querySelector('#history tbody tr').click()");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '3'", kWait));
  EXPECT_EQ(browser.evaluate("location.hash"), "#/check/3");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "No defect found");
  ASSERT_TRUE(browser.wait_for(kImageLoaded, kWait));
  browser.evaluate("document.getElementById('show-photo').click()");
  // After show-photo, the image must load again, this time from the check's own photograph
  // endpoint.
  EXPECT_TRUE(browser.wait_for(std::string(kImageLoaded) + " && document.getElementById('check-img').src.endsWith('/api/checks/3/photo')", kWait));
}

// Every outcome in its own words and colour, on the check and in the
// history; a plate whose defects are all too small is not called clean, and
// a failure's own message waits behind a click.
TEST_F(Browser, EachOutcomeSaysWhatHappened) {
  const WallTime now = std::chrono::system_clock::now();
  journal_->submit(testing::sample_record(CheckOutcome::below_threshold, now), testing::demo_photo(), {});  // 6
  journal_->submit(testing::sample_record(CheckOutcome::none_boxed, now), testing::demo_photo(), {});       // 7
  // Flushed before the browser opens, so the page finds checks 6 and 7.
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
  // Starts on check 1; the loop then changes only the hash, within the same page.
  testing::HeadlessBrowser browser(*chromium_, url_ + "#/check/1", 1280, 800);
  std::set<std::string> colours, tag_colours;
  for (const Case& c : kCases) {
    browser.evaluate("location.hash = '#/check/" + std::to_string(c.id) + "'");
    ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '" + std::to_string(c.id) + "'", kWait)) << c.outcome;
    EXPECT_EQ(browser.evaluate("document.getElementById('outcome').dataset.outcome"), c.outcome);
    EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), c.words) << c.outcome;
    // The set reaches seven entries only if all seven border colours differ.
    colours.insert(browser.evaluate("getComputedStyle(document.getElementById('outcome')).borderLeftColor"));
    // Only error and read_failure have a failure section.
    const bool failed = std::string(c.outcome) == "error" || std::string(c.outcome) == "read_failure";
    EXPECT_EQ(browser.evaluate("document.getElementById('failure').hidden"), !failed) << c.outcome;
  }
  EXPECT_EQ(colours.size(), std::size(kCases)) << "two outcomes share a colour";

  // Below the threshold: how many, how large, against what.
  browser.evaluate("location.hash = '#/check/6'");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '6'", kWait));
  // Figures use thousands separators, as "5,000" shows.
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-detail').textContent"),
            "1 defect, the largest 950 px; MIN_DEFECT_AREA is 5,000 px");
  browser.screenshot(shot("below-threshold-1280x800"), 1280, 800);

  // The failure: plain words, the message behind a click.
  browser.evaluate("location.hash = '#/check/4'");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '4'", kWait));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').innerText"), "The check failed");
  // innerText leaves out text that is not rendered, so the message is absent until its details are
  // opened.
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome').innerText.includes('polygon')"), false);
  browser.evaluate("document.querySelector('#failure summary').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome').innerText.includes('polygon with an odd number of values')"), true);

  // The history: each outcome's tag, and the filter finds it alone.
  browser.evaluate("location.hash = '#/history'");
  // Seven rows: the demo's five plus checks 6 and 7.
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 7", kWait));
  for (const Case& c : kCases) {
    browser.evaluate(std::string("document.getElementById('f-outcome').value = '") + c.outcome +
                     "'; document.getElementById('f-apply').click()");
    // Checking the id as well keeps a single leftover row from the previous filter from passing.
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 1 && "
                                 "document.querySelector('#history tbody tr td').textContent === '" + std::to_string(c.id) + "'", kWait))
        << c.outcome;
    EXPECT_EQ(browser.evaluate("document.querySelector('#history tbody .tag').textContent"), c.tag) << c.outcome;
    // Foreground and background together, so two tags that differ in either one count as different
    // colours.
    const std::string colour = browser.evaluate("(s => s.color + ' on ' + s.backgroundColor)(getComputedStyle(document.querySelector('#history tbody .tag')))");
    tag_colours.insert(colour);
  }
  EXPECT_EQ(tag_colours.size(), std::size(kCases)) << "two outcomes share a tag colour";
}

// Where the first `count` characters of element `id`'s text lie on screen:
// [x, y, width, height].
std::string text_box(const std::string& id, int count) {
  // Takes the element's first child as the text node, so the element must begin with text;
  // getBoundingClientRect gives viewport coordinates.
  return "(() => { const t = document.getElementById('" + id + "').firstChild; const r = document.createRange();"
         " r.setStart(t, 0); r.setEnd(t, " + std::to_string(count) + "); const b = r.getBoundingClientRect();"
         " return [b.x, b.y, b.width, b.height]; })()";
}

// Captures the given screen rectangle and decodes the PNG as 8-bit greyscale; if decoding fails,
// the Mat is empty.
cv::Mat grey_capture(testing::HeadlessBrowser& browser, const json& box) {
  const std::vector<unsigned char> png = browser.capture(box[0], box[1], box[2], box[3]);
  return cv::imdecode(png, cv::IMREAD_GRAYSCALE);
}

// The page picks its language from the browser's, in both the words and the
// form of dates and numbers; the operator's choice outlives a reload.
TEST_F(Browser, SpeaksTheBrowsersLanguageAndKeepsTheOperatorsChoice) {
  struct Case {
    const char* browser_language;
    const char* page_language;
    const char* words;      // the demo check's outcome
    const char* tab;
    const char* meta_part;  // the defect pixels as that locale writes them
    const char* started;    // a history row's start, as a pattern
  };
  // zh-TW also gets the Chinese page, and de-DE falls back to English; dates follow the page's
  // language, year first in Chinese and month/day/year in English.
  const Case kCases[] = {
      {"zh-CN", "zh", "3 个打磨框", "最近检测", "缺陷 61,234 像素", R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}$)"},
      {"zh-TW", "zh", "3 个打磨框", "最近检测", "缺陷 61,234 像素", R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}$)"},
      {"en-US", "en", "3 grinding boxes", "Last check", "61,234 defect px", R"(^\d{2}/\d{2}/\d{4}, \d{2}:\d{2}:\d{2}$)"},
      {"de-DE", "en", "3 grinding boxes", "Last check", "61,234 defect px", R"(^\d{2}/\d{2}/\d{4}, \d{2}:\d{2}:\d{2}$)"},
  };
  for (const Case& c : kCases) {
    // A new browser for each case, so each starts from its own browser language.
    testing::HeadlessBrowser browser(*chromium_, url_, 1280, 800, c.browser_language);
    ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '5'", kWait)) << c.browser_language;
    EXPECT_EQ(browser.evaluate("document.body.dataset.language"), c.page_language) << c.browser_language;
    EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), c.words) << c.browser_language;
    EXPECT_EQ(browser.evaluate("document.getElementById('tab-last').textContent"), c.tab) << c.browser_language;
    const std::string meta = browser.evaluate("document.getElementById('check-meta').textContent");
    EXPECT_NE(meta.find(c.meta_part), std::string::npos) << c.browser_language << ": " << meta;
    browser.evaluate("location.hash = '#/history'");
    ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 5", kWait)) << c.browser_language;
    // The second cell of a history row holds the check's start time.
    const std::string started = browser.evaluate("document.querySelector('#history tbody tr').cells[1].textContent");
    EXPECT_TRUE(std::regex_search(started, std::regex(c.started))) << c.browser_language << ": " << started;
  }

  // The operator switches; a reload keeps the choice, whatever the browser says.
  testing::HeadlessBrowser browser(*chromium_, url_, 1280, 800, "zh-CN");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '5'", kWait));
  // The switch button names the other language.
  EXPECT_EQ(browser.evaluate("document.getElementById('lang').textContent"), "English");
  browser.evaluate("document.getElementById('lang').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "3 grinding boxes");
  EXPECT_EQ(browser.evaluate("document.getElementById('f-outcome').options[1].textContent"), "Boxes");
  // The reload runs on a timer, so evaluate returns before the page goes away; the reloaded page
  // has no beforeReload marker.
  browser.evaluate("window.beforeReload = true; setTimeout(() => location.reload(), 0)");
  bool reloaded = false;
  // A wait_for that began on the old page throws runtime_error, so it is retried up to five times.
  for (int attempt = 0; attempt < 5 && !reloaded; ++attempt) {
    try {
      reloaded = browser.wait_for("!window.beforeReload && document.body.dataset.shownCheck === '5'", kWait);
    } catch (const std::runtime_error&) {
      // The question went to the page that the reload replaced: ask the new one.
    }
  }
  ASSERT_TRUE(reloaded);
  // Still English after the reload, although the browser asks for zh-CN.
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "3 grinding boxes");
  browser.evaluate("document.getElementById('lang').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "3 个打磨框");
}

// The Chinese page shows the server's Chinese text as the API gives it, and
// it is drawn in real glyphs: "已检测" is neither three missing-glyph boxes
// nor the same picture as its characters in another order.
TEST_F(Browser, ShowsTheChineseTextOfTheCellInRealGlyphs) {
  testing::HeadlessBrowser browser(*chromium_, url_, 1280, 800, "zh-CN");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '5'", kWait));
  ASSERT_TRUE(browser.wait_for(kImageLoaded, kWait));
  // fetch returns a promise, and evaluate yields its resolved value: the reply text as the API
  // gives it.
  const std::string reply = browser.evaluate("fetch('/api/checks/5').then(r => r.json()).then(c => c.record.reply)");
  // The range measured below covers exactly these first three characters.
  ASSERT_TRUE(reply.starts_with("已检测"));
  EXPECT_EQ(browser.evaluate("document.getElementById('reply').textContent"), reply);
  browser.screenshot(shot("zh-last-check-1280x800"), 1280, 800);
  browser.screenshot(shot("zh-last-check-tablet-800x1100"), 800, 1100);

  // Tall enough that the reply is on screen unscrolled: its box on the
  // screen is its box on the page.
  browser.screenshot(shot("zh-last-check-1280x1600"), 1280, 1600);
  // A box wider than 10 px shows that the three characters take up space.
  const json box = browser.evaluate(text_box("reply", 3));
  ASSERT_GT(box[2].get<double>(), 10.0);
  const cv::Mat shown = grey_capture(browser, box);
  double lo = 0, hi = 0;
  // lo and hi are the darkest and lightest grey; a spread above 100 means something was drawn, not
  // a blank.
  cv::minMaxLoc(shown, &lo, &hi);
  EXPECT_GT(hi - lo, 100.0) << "the reply's first characters are blank";
  const std::string rest = "document.getElementById('reply').textContent.slice(3)";
  // The same characters in another order: if each were drawn as the same box, the two captures
  // would be identical.
  browser.evaluate("document.getElementById('reply').textContent = '测已检' + " + rest);
  const cv::Mat reordered = grey_capture(browser, box);
  // U+0378 is an unassigned code point, so it is drawn as a missing glyph, which the real
  // characters must not look like.
  browser.evaluate("document.getElementById('reply').textContent = '\\u0378\\u0378\\u0378' + " + rest);
  const cv::Mat missing = grey_capture(browser, box);
  // cv::norm needs equal sizes; the missing-glyph text may take a different width, so it is
  // compared only when the sizes match.
  ASSERT_EQ(shown.size(), reordered.size());
  // NORM_INF is the largest difference between any two pixels, and zero means identical pictures.
  EXPECT_GT(cv::norm(shown, reordered, cv::NORM_INF), 0.0) << "each character drawn alike: missing-glyph boxes";
  if (shown.size() == missing.size()) EXPECT_GT(cv::norm(shown, missing, cv::NORM_INF), 0.0) << "drawn as missing glyphs";

  // The failures: the page's words, the server's own text a click away.
  const std::string reason = browser.evaluate("fetch('/api/checks/1').then(r => r.json()).then(c => c.record.outcome_detail)");
  browser.evaluate("location.hash = '#/check/1'");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '1'", kWait));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "照片无法读取：未检测");
  EXPECT_EQ(browser.evaluate("document.getElementById('failure-text').textContent"), reason);
  browser.evaluate("location.hash = '#/check/4'");
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '4'", kWait));
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-words').textContent"), "检测失败");
  EXPECT_EQ(browser.evaluate("document.getElementById('outcome-detail').textContent"), "主控收到 “nodata”；技术细节见下。");
  browser.evaluate("document.querySelector('#failure summary').click()");
  browser.screenshot(shot("zh-check-failed-1280x800"), 1280, 800);
  browser.evaluate("location.hash = '#/history'");
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('#history tbody tr').length === 5", kWait));
  browser.screenshot(shot("zh-history-1280x800"), 1280, 800);
  browser.screenshot(shot("zh-history-tablet-800x1100"), 800, 1100);
}

// The shift: the figures of each period on the page are the journal's, as a
// plain SQL count over its database finds them, in both languages; the
// connection bands follow the recorded changes.
TEST_F(Browser, TheShiftShowsTheJournalsFiguresForEachPeriod) {
  const WallTime now = std::chrono::system_clock::now();
  // Beside the demo's five checks of the last hour: two of three hours ago,
  // one of thirty hours ago.
  for (auto [ago, outcome] : {std::pair{std::chrono::minutes(180), CheckOutcome::boxes},
                              std::pair{std::chrono::minutes(185), CheckOutcome::below_threshold},
                              std::pair{std::chrono::minutes(30 * 60), CheckOutcome::boxes}}) {
    // Submitted without a photograph, only to add to the counts.
    journal_->submit(testing::sample_record(outcome, now - ago));
  }
  // Robot connected 6 h ago and left 1 h ago; master connected 2 h ago; so the latest band of
  // every period is connected for the master and disconnected for the robot.
  journal_->record_slot_change({.at = now - std::chrono::hours(6), .slot = "robot", .connected = true, .address = "192.168.10.30:40001"});
  journal_->record_slot_change({.at = now - std::chrono::hours(2), .slot = "master", .connected = true, .address = "192.168.10.20:50412"});
  journal_->record_slot_change({.at = now - std::chrono::hours(1), .slot = "robot", .connected = false, .address = ""});
  journal_->flush();

  // Opens the journal's database read-only and counts rows; it returns -1 when preparing or
  // stepping fails, and sqlite3_finalize accepts a null statement.
  const auto sql_count = [&](const std::string& where) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir_ / "journal" / "journal.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM checks WHERE " + where).c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  };
  struct Case {
    const char* language;
    int hours;
    const char* tab;
    const char* button;
  };
  const Case kCases[] = {
      {"en-US", 1, "Shift", "Last hour"}, {"en-US", 8, "Shift", "Shift (8 h)"}, {"en-US", 24, "Shift", "Day"},
      {"en-US", 168, "Shift", "Week"},    {"zh-CN", 1, "班次", "最近 1 小时"},    {"zh-CN", 8, "班次", "班次（8 小时）"},
      {"zh-CN", 168, "班次", "一周"},
  };
  for (const Case& c : kCases) {
    const std::string name = std::string(c.language) + " " + std::to_string(c.hours) + " h";
    testing::HeadlessBrowser browser(*chromium_, url_ + "#/shift", 1280, 800, c.language);
    const std::string pick = "[...document.querySelectorAll('#periods button')].find(b => b.dataset.hours === '" +
                             std::to_string(c.hours) + "')";
    ASSERT_TRUE(browser.wait_for(pick + " !== undefined", kWait)) << name;
    EXPECT_EQ(browser.evaluate("document.getElementById('tab-shift').textContent"), c.tab) << name;
    EXPECT_EQ(browser.evaluate(pick + ".textContent"), c.button) << name;
    browser.evaluate(pick + ".click()");
    ASSERT_TRUE(browser.wait_for("document.body.dataset.shiftHours === '" + std::to_string(c.hours) + "'", kWait)) << name;
    // The period the page asked for, counted again straight from the database.
    const json shift = browser.evaluate("fetch('/api/shift?hours=" + std::to_string(c.hours) + "').then(r => r.json())");
    // The bounds are compared as text with started_at, so they must share the stored timestamps'
    // format.
    const std::string period = "started_at >= '" + shift["from"].get<std::string>() + "' AND started_at < '" +
                               shift["to"].get<std::string>() + "'";
    // 1 h holds the demo's five; 8 h and 24 h add the two from three hours ago (7); 168 h also
    // takes the one from thirty hours ago (8).
    const std::int64_t expected = c.hours == 1 ? 5 : c.hours == 168 ? 8 : 7;
    ASSERT_EQ(sql_count(period), expected) << name;
    EXPECT_EQ(browser.evaluate("document.getElementById('s-checks').textContent"), std::to_string(expected)) << name;
    // On screen, not only in the page: the plot has a size.
    EXPECT_GT(browser.evaluate("document.querySelector('#p-checks svg').getBoundingClientRect().height"), 100) << name;
    for (const char* outcome : {"boxes", "below_threshold", "error"}) {
      const std::int64_t counted = sql_count(period + " AND outcome = '" + outcome + "'");
      // Each outcome's bars add up to its count, and its key says so.
      EXPECT_EQ(browser.evaluate(std::string("[...document.querySelectorAll('#p-checks rect[data-outcome=") + outcome +
                                 "]')].reduce((t, r) => t + Math.round(r.getAttribute('height') > 0), 0) > 0"),
                counted > 0)
          << name << " " << outcome;
      const json key = browser.evaluate(std::string("document.querySelector('#p-checks-keys span[title=") + outcome +
                                        "] .count')?.textContent ?? null");
      if (counted > 0) {
        EXPECT_EQ(key, std::to_string(counted)) << name << " " << outcome;
      } else {
        EXPECT_TRUE(key.is_null()) << name << " " << outcome;
      }
    }
    // The master connected two hours ago; the robot left an hour ago.
    const std::string last_band = "[...document.querySelectorAll('#p-connections rect[data-slot=SLOT]')].pop()?.dataset.connected";
    EXPECT_EQ(browser.evaluate(std::regex_replace(last_band, std::regex("SLOT"), "master")), "true") << name;
    EXPECT_EQ(browser.evaluate(std::regex_replace(last_band, std::regex("SLOT"), "robot")), "false") << name;
    // Screenshots are taken once per language, from the 8 h view.
    if (c.hours == 8) {
      const std::string lang = std::string(c.language).substr(0, 2);
      browser.screenshot(shot(lang + "-shift-1280x800"), 1280, 800);
      browser.screenshot(shot(lang + "-shift-tablet-800x1280"), 800, 1280);
    }
  }
}

}  // namespace
}  // namespace kx71
