// The report page as a developer sees it: opened in a headless browser (no
// network), its script runs without error and checks the charts; the DOM
// has every chart with its axis labels and legend, the printed values one
// point per value line on the console, the faults of the scenario on the
// timeline; a screenshot is taken (report-screenshot.png in the build's
// directory, to look at).
#include "harness.hpp"

#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace systest {
namespace {

const char* kChromium = "/usr/bin/chromium";

// Runs the browser headless on a file; its standard error goes to `err`.
int chromium(const TempDir& dir, const std::string& what, const std::string& page, const std::string& out,
             const std::string& err) {
    std::string cmd = std::string(kChromium) +
                      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --enable-logging=stderr --v=0"
                      " --virtual-time-budget=5000 --window-size=1100,2600 --user-data-dir=" +
                      quote(dir.file("profile-" + what));
    if (::geteuid() == 0) cmd += " --no-sandbox";  // the sandbox refuses to run as root
    cmd += " " + what + " " + quote("file://" + page) + " >" + quote(out) + " 2>" + quote(err);
    return std::system(cmd.c_str());
}

// The value of attribute `name` in the first element after `from` in html.
std::string attribute(const std::string& html, std::size_t from, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const auto a = html.find(key, from);
    if (a == std::string::npos) return {};
    const auto b = html.find('"', a + key.size());
    return html.substr(a + key.size(), b - a - key.size());
}

// The polyline of the series with this class, as the DOM holds it.
struct Polyline {
    std::size_t declared = 0, pairs = 0;
};
Polyline polyline(const std::string& dom, const std::string& cls) {
    Polyline p;
    const auto at = dom.find("class=\"series " + cls + "\"");
    if (at == std::string::npos) return p;
    const auto start = dom.rfind("<polyline", at);
    p.declared = std::stoul(attribute(dom, start, "data-points"));
    std::istringstream pts(attribute(dom, start, "points"));
    for (std::string xy; pts >> xy;) p.pairs += xy.find(',') != std::string::npos;
    return p;
}

TEST(Report, OpensInABrowserWithEveryChart) {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no " << kChromium << " (scripts/setup.sh installs it)";
    TempDir dir;
    const std::string page = dir.file("run.html");
    const auto r = run_sim({"--seconds", "1.2", "--scenario", std::string(SCENARIO_DIR) + "/faults.json", "--report",
                            page, NORVALE_ELF},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string html = read_file(page);
    // Self-contained: nothing to fetch.
    for (const char* ref : {"src=", "href=", "http:", "https:", "@import", "url("}) {
        EXPECT_EQ(html.find(ref), std::string::npos) << ref;
    }

    const std::string dom_file = dir.file("dom.html"), log = dir.file("chromium.log");
    ASSERT_EQ(chromium(dir, "--dump-dom", page, dom_file, log), 0) << read_file(log);
    const std::string dom = read_file(dom_file);
    const std::string err = read_file(log);
    EXPECT_EQ(err.find("Uncaught"), std::string::npos) << err;
    EXPECT_EQ(err.find("CONSOLE"), std::string::npos) << err;
    // The page's script ran and found every series complete.
    const auto status = dom.find("id=\"status\"");
    ASSERT_NE(status, std::string::npos);
    EXPECT_EQ(attribute(dom, dom.rfind('<', status), "data-state"), "ok") << dom.substr(status, 200);

    for (const char* id : {"altitude", "temperature", "difference", "timeline", "passes", "busy", "banner", "console"}) {
        EXPECT_NE(dom.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
    }
    for (const char* label : {"virtual time (s)", "altitude (m)", "temperature (\u00b0C)", "passes", "busy (%)",
                              "scenario (sensor sample)", "printed by the firmware", "virtual second"}) {
        EXPECT_NE(dom.find(std::string(">") + label + "<"), std::string::npos) << label;
    }
    // One printed point per value line the console showed (the last line may
    // be complete on the page and cut on the console).
    const std::size_t lines = value_lines(r.out).size();
    ASSERT_GT(lines, 300u);
    for (const char* cls : {"printed altitude", "printed temperature"}) {
        SCOPED_TRACE(cls);
        const Polyline p = polyline(dom, cls);
        EXPECT_EQ(p.pairs, p.declared);
        EXPECT_GE(p.declared, lines);
        EXPECT_LE(p.declared, lines + 1);
    }
    // The scenario, sampled every 50 ms over the run and drawn as steps.
    for (const char* cls : {"scenario altitude", "scenario temperature"}) {
        SCOPED_TRACE(cls);
        const Polyline p = polyline(dom, cls);
        EXPECT_EQ(p.declared, 25u);  // 0 to 1.2 s every 50 ms
        EXPECT_EQ(p.pairs, 2 * p.declared - 1);
    }
    // The scenario's bus faults are on the timeline, and the passes per second.
    const auto faults = dom.find("data-name=\"bus faults\"");
    ASSERT_NE(faults, std::string::npos);
    EXPECT_GT(std::stoul(attribute(dom, faults, "data-items")), 0u);
    const auto bars = dom.find("class=\"bars\" data-points=");
    ASSERT_NE(bars, std::string::npos);
    EXPECT_EQ(attribute(dom, bars - 1, "data-points"), "2");
    EXPECT_NE(dom.find(">Timer1IntHandler (37)</td>"), std::string::npos);  // the tick in the interrupt table, by its handler
    EXPECT_NE(dom.find(">UARTCharPut<"), std::string::npos);

    // The time axis zooms: every time chart shows 0.2 s to 0.4 s, with its ticks.
    std::string zoomed = html;
    zoomed.insert(zoomed.rfind("</body>"), "<script>norvaleZoom(0.2,0.4)</script>");
    write_file(dir.file("zoomed.html"), zoomed);
    ASSERT_EQ(chromium(dir, "--dump-dom", dir.file("zoomed.html"), dom_file, log), 0) << read_file(log);
    const std::string zdom = read_file(dom_file);
    for (const char* id : {"altitude", "temperature", "timeline"}) {
        SCOPED_TRACE(id);
        const auto chart = zdom.find(std::string("id=\"") + id + "\"");
        ASSERT_NE(chart, std::string::npos);
        const auto inner = zdom.find("class=\"tdata", chart);
        EXPECT_EQ(attribute(zdom, zdom.rfind('<', inner), "viewBox").rfind("0.2 ", 0), 0u);
        const auto ticks = zdom.find("class=\"xticks\"", chart);
        const auto first = zdom.find("class=\"tick x\"", ticks);
        const auto text = zdom.find('>', first) + 1;
        EXPECT_EQ(zdom.substr(text, 3), "0.2");
    }
    EXPECT_NE(zdom.find("time axis: 0.2 s to 0.4 s"), std::string::npos);

    const std::string shot = dir.file("shot.png");
    ASSERT_EQ(chromium(dir, "--screenshot=" + quote(shot), page, dir.file("shot.out"), log), 0) << read_file(log);
    ASSERT_TRUE(std::filesystem::exists(shot));
    EXPECT_GT(std::filesystem::file_size(shot), 20000u);  // a page with charts, not a blank one
    std::error_code ec;
    std::filesystem::copy_file(shot, std::string(TEST_IMAGES) + "/../report-screenshot.png", std::filesystem::copy_options::overwrite_existing, ec);
}

// What the page says of runs that are not a plain success, and of runs with
// more than a screen shows: a hung firmware is headed as hung (with where the
// core was), a fault reading does not squash its axis (it is marked at the
// edge and counted), the CPU's busy share gets an axis that fits it, the
// exceptions are named by their handlers and a lane thinned to the screen
// says so with the whole count; the summary comes as grouped tables and the
// console as the screen's text.
TEST(Report, SaysHowTheRunEndedAndWhatItLeavesOut) {
    TempDir dir;
    auto report = [&](std::vector<std::string> args, const std::string& name) {
        args.insert(args.end(), {"--report", dir.file(name), "--quiet"});
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_file(dir.file(name));
    };
    auto busy_axis_top = [](const std::string& html) {
        const auto chart = html.find("id=\"busy\"");
        const auto end = html.find("</svg>", chart);
        double top = 0;
        for (auto at = html.find("class=\"tick y\"", chart); at < end; at = html.find("class=\"tick y\"", at + 1))
            top = std::max(top, std::stod(html.substr(html.find('>', at) + 1)));
        return top;
    };

    // SDA sticks low at 2 s: the firmware waits for its transfer for good.
    const std::string hung = report({"--seconds", "5", "--scenario", std::string(SCENARIO_DIR) + "/faults.json", NORVALE_ELF}, "hung.html");
    const auto banner = hung.find("id=\"banner\"");
    ASSERT_NE(banner, std::string::npos);
    const std::string banner_text = hung.substr(banner, hung.find("</div>", banner) - banner);
    EXPECT_NE(banner_text.find("Hung: no measurement pass in the last 3 s"), std::string::npos) << banner_text;
    EXPECT_NE(banner_text.find("polling I2C1 MCS BUSY"), std::string::npos) << banner_text;
    EXPECT_EQ(hung.find("ended by end of time"), std::string::npos);
    EXPECT_GT(busy_axis_top(hung), 0.0);
    EXPECT_LE(busy_axis_top(hung), 10.0) << "a busy share of a few percent on an axis that fits it";
    // Grouped summary tables, no flat key dump; the console's screen as text.
    EXPECT_NE(hung.find("<table class=\"summary\" data-group=\"bus\">"), std::string::npos);
    EXPECT_NE(hung.find(">Timer1IntHandler (37)</td>"), std::string::npos);
    EXPECT_EQ(hung.find("per_second["), std::string::npos);
    EXPECT_EQ(hung.find("bus.transactions"), std::string::npos);
    EXPECT_NE(hung.find("<pre class=\"screen\">0;0 value=187500 2500000"), std::string::npos);

    // One fault reading of 255.9 degC among readings near 20.
    write_file(dir.file("spike.json"),
               R"({"temperature": {"type": "table", "points": [[0, 20], [0.5, 21], [0.6, 255.9], [0.65, 21], [1.2, 22]]}})");
    const std::string spike = report({"--seconds", "1.2", "--scenario", dir.file("spike.json"), NORVALE_ELF}, "spike.html");
    const auto temp = spike.find("id=\"temperature\"");
    ASSERT_NE(temp, std::string::npos);
    EXPECT_LT(std::stod(attribute(spike, temp, "data-yhi")), 40.0) << "the axis holds the readings near 20";
    const auto caption = spike.find("<figcaption", temp);
    ASSERT_NE(caption, std::string::npos);
    EXPECT_LT(caption, spike.find("<figure>", temp + 1));
    EXPECT_NE(spike.substr(caption, 200).find("beyond the axis (255.875 to 255.875)"), std::string::npos) << spike.substr(caption, 200);
    EXPECT_NE(spike.find("class=\"outliers\"", temp), std::string::npos);
    EXPECT_NE(spike.find("id=\"difference\""), std::string::npos);

    // Three thousand exceptions in a fifth of a second: a mark per pixel
    // column, the whole count given.
    const std::string storm = report({"--seconds", "0.2", "--on-fault", "continue", std::string(TEST_IMAGES) + "/svc_storm.elf"}, "storm.html");
    const auto lane = storm.find("data-name=\"exceptions\"");
    ASSERT_NE(lane, std::string::npos);
    EXPECT_EQ(attribute(storm, lane, "data-items"), "3000");
    const auto note = storm.find("class=\"note omitted\"");
    ASSERT_NE(note, std::string::npos);
    const std::string note_text = storm.substr(note, storm.find("</p>", note) - note);
    EXPECT_NE(note_text.find("3000 exceptions in all (svc_handler (11) 3000)"), std::string::npos) << note_text;
    EXPECT_NE(note_text.find("one per pixel column"), std::string::npos) << note_text;
}

}  // namespace
}  // namespace systest
