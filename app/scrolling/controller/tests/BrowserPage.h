#pragma once
// A real browser showing the tests' generated page from a local file: Chromium or Firefox ESR
// started on the test's display with a profile of its own in the page's temporary folder, its
// accessibility tree on, colours left as the file has them, so the captured image can be compared
// with the page pixel for pixel. The page is found on screen through the accessibility bus. A
// page may hold a pane of links fixed beside it that scrolls on its own.
#include "TestPagePattern.h"
#include "quillora/platform/PngCodec.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/x11/SyntheticInput.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/platform/x11/scrolling/DesktopWindows.h"
#include "quillora/testing/Process.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace quillora::scrolling::controller::testing {

class BrowserPage {
public:
    static constexpr int pageWidth = 1000;

    // A pane of links fixed at the window's left, scrolling on its own beside the page: its
    // content is `height` rows of `side.png`, one link every 100 rows.
    struct SidePane {
        int width = 200;
        int height = 2400;
    };

    // `header`: rows of a sticky header above the page's `height` rows (0: none). `page` is then
    // what a capture of the whole page shows: the header once, the rows below it after.
    // `script`: a script the page runs (in its head).
    // `ordinary`: Chromium started as a user starts it, without the switch that turns its
    // accessibility tree on (the tree comes up only when an assistive tool asks for it).
    explicit BrowserPage(int height, const std::string& browser = "/usr/bin/chromium", int header = 0,
                         std::optional<SidePane> pane = std::nullopt, const std::string& script = {},
                         bool ordinary = false) {
        namespace fs = std::filesystem;
        static int count = 0;
        dir = fs::temp_directory_path() / ("browser-page-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        fs::create_directories(dir / "profile");
        const int paneWidth = pane ? pane->width : 0;
        page.width = pageWidth - paneWidth;
        page.height = header + height;
        page.pixels = generatePage(page.width, header + height);
        const auto writeRows = [&](const fs::path& file, int from, int rows) {
            platform::RgbaImage part;
            part.width = page.width;
            part.height = rows;
            part.pixels.assign(page.pixels.begin() + std::ptrdiff_t(from) * page.width * 4,
                               page.pixels.begin() + std::ptrdiff_t(from + rows) * page.width * 4);
            writePng(part, file);
        };
        writeRows(dir / "page.png", header, height);
        writeRows(dir / "expected.png", 0, header + height);
        std::ofstream html(dir / "page.html");
        html << "<!doctype html><html><head><title>Tall page</title>";
        if (!script.empty()) html << "<script>" << script << "</script>";
        if (pane) {
            side.width = pane->width;
            side.height = pane->height;
            // Another pattern than the page's: the page's colours turned over.
            side.pixels = generatePage(pane->width, pane->height);
            for (std::size_t i = 0; i < side.pixels.size(); i += 4)
                for (std::size_t k = 0; k < 3; ++k) side.pixels[i + k] = static_cast<std::uint8_t>(255 - side.pixels[i + k]);
            writePng(side, dir / "side.png");
            // Its bar is hidden, as many sites do: the pane's columns are then its content alone. A
            // focused link draws no ring, so the pane looks as it was drawn.
            html << "<style>#pane{position:fixed;left:0;top:0;width:" << pane->width
                 << "px;height:100vh;overflow:auto;scrollbar-width:none}"
                    "#pane::-webkit-scrollbar{display:none}#pane a{display:block;height:100px;outline:none}</style>";
        }
        html << "</head><body style=\"margin:0;background:#fff\">";
        if (header > 0) {
            writeRows(dir / "header.png", 0, header);
            html << "<div style=\"position:sticky;top:0;height:" << header << "px;margin-left:" << paneWidth << "px\"><img src=\"header.png\" width=\""
                 << page.width << "\" height=\"" << header << "\" style=\"display:block\"></div>";
        }
        if (pane) {
            html << "<div id=\"pane\">";
            for (int y = 0; y < pane->height; y += 100)
                html << "<a href=\"#s" << y << "\" style=\"height:" << std::min(100, pane->height - y) << "px;background:url(side.png) 0 -" << y
                     << "px no-repeat\"></a>";
            html << "</div>";
        }
        html << "<img src=\"page.png\" width=\"" << page.width << "\" height=\"" << height << "\" style=\"display:block;margin-left:" << paneWidth
             << "px\"></body></html>\n";
        html.close();
        const std::string url = "file://" + (dir / "page.html").string();
        if (browser.find("firefox") != std::string::npos) {
            // A fresh profile that skips the first-run pages; colours of untagged images untouched.
            std::ofstream(dir / "profile" / "user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                                          "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                                          "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
                                                          "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                                                          "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                                          "user_pref(\"gfx.color_management.mode\", 0);\n"
                                                          "user_pref(\"layout.css.devPixelsPerPx\", \"1.0\");\n";
            pid = quillora::testing::startProcess({browser, "--no-remote", "--profile", (dir / "profile").string(), "--width", "1100", "--height", "860", url},
                                                  (dir / "browser.log").string(), {"GNOME_ACCESSIBILITY=1"});
        } else {
            // Root cannot run Chromium's sandbox; the profile lives and dies with the test.
            std::vector<std::string> argv{browser, "--no-sandbox", "--test-type", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                          "--disable-extensions", "--password-store=basic", "--force-color-profile=srgb",
                                          "--force-device-scale-factor=1", "--user-data-dir=" + (dir / "profile").string(),
                                          "--window-position=40,40", "--window-size=1100,860", url};
            if (!ordinary) argv.insert(argv.begin() + 8, "--force-renderer-accessibility");
            pid = quillora::testing::startProcess(argv, (dir / "browser.log").string());
        }
    }
    // A page of its own: `html` is written as the page and opened in Chromium as above (used for
    // pages of text, whose expected picture is the browser's own headless screenshot).
    struct Html {
        std::string text;
        int windowHeight = 860;
    };
    explicit BrowserPage(const Html& html) {
        namespace fs = std::filesystem;
        static int count = 0;
        dir = fs::temp_directory_path() / ("browser-html-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
        fs::create_directories(dir / "profile");
        std::ofstream(dir / "page.html") << html.text;
        pid = quillora::testing::startProcess(
            {"/usr/bin/chromium", "--no-sandbox", "--test-type", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
             "--disable-extensions", "--password-store=basic", "--force-renderer-accessibility", "--force-color-profile=srgb",
             "--force-device-scale-factor=1", "--user-data-dir=" + (dir / "profile").string(), "--window-position=40,40",
             "--window-size=1100," + std::to_string(html.windowHeight), "file://" + (dir / "page.html").string()},
            (dir / "browser.log").string());
    }
    // Chromium's own picture of the page, headless, in a window `width` wide and `height` tall (the
    // whole page); empty when it could not be made.
    platform::RgbaImage headlessScreenshot(int width, int height) const {
        const auto shot = dir / "headless.png";
        const auto result = quillora::testing::runProcess(
            {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--force-color-profile=srgb",
             "--force-device-scale-factor=1", "--user-data-dir=" + (dir / "headless-profile").string(), "--screenshot=" + shot.string(),
             "--window-size=" + std::to_string(width) + "," + std::to_string(height), "file://" + (dir / "page.html").string()},
            std::chrono::seconds(120));
        if (result.exitCode != 0 || !std::filesystem::exists(shot)) return {};
        return platform::decodePngFile(shot);
    }
    ~BrowserPage() {
        quillora::testing::stopProcess(pid);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BrowserPage(const BrowserPage&) = delete;
    BrowserPage& operator=(const BrowserPage&) = delete;

    // Waits until the browser's window is mapped and its page's document answers over the bus;
    // `document` is then the page's frame on screen.
    bool ready(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return quillora::testing::waitUntil(
            [&] {
                platform::x11::X11Connection c;
                for (const auto& w : platform::x11::listWindows(c))
                    if (w.pid == pid && w.mapped && w.frame.width > 500) {
                        const double x = w.frame.x + w.frame.width / 2.0, y = w.frame.y + w.frame.height * 0.6;
                        if (auto element = platform::atspi::findWebAreaAt(pid, x, y))
                            if (auto frame = platform::atspi::frameOf(element); frame && frame->height > 300) {
                                document = *frame;
                                return true;
                            }
                    }
                return false;
            },
            deadline, std::chrono::milliseconds(200));
    }
    // The browser's window, once it is mapped, without a word to the accessibility bus (which would
    // ask the browser for its tree): its frame on screen.
    std::optional<platform::x11::WindowInfo> mappedWindow(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
        std::optional<platform::x11::WindowInfo> found;
        quillora::testing::waitUntil(
            [&] {
                platform::x11::X11Connection c;
                for (const auto& w : platform::x11::listWindows(c))
                    if (w.pid == pid && w.mapped && w.frame.width > 500) found = w;
                return found.has_value();
            },
            deadline, std::chrono::milliseconds(200));
        return found;
    }
    // Scrolls the page to its end by the End key and waits until its elements show it, with the
    // browser the application in front (as after a user's click on it); a browser that has just
    // come up may not take the keyboard yet, so the key is pressed again.
    bool scrollToItsEnd() {
        platform::x11::X11Connection c;
        platform::x11::SyntheticInput keys(c);
        const platform::x11::DesktopWindows windows(c);
        const auto atEnd = [&] {
            if (windows.frontmostPid() != pid) return false;
            auto element = platform::atspi::findWebAreaAt(pid, document.x + 100, document.y + 100);
            for (const auto& [key, y] : platform::atspi::elementPositions(element))
                if (y < document.y - 1000) return true;
            return false;
        };
        for (int attempt = 0; attempt < 10; ++attempt) {
            keys.movePointer(static_cast<int>(document.x + 100), static_cast<int>(document.y + 100));
            keys.click(1);
            keys.pressChord({"End"});
            if (quillora::testing::waitUntil(atEnd, std::chrono::seconds(3))) return true;
        }
        return false;
    }
    static void writePng(const platform::RgbaImage& image, const std::filesystem::path& path) {
        const auto png = platform::encodePng(image);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    // The browser window's title now ("" when it has no window).
    std::string title() const {
        platform::x11::X11Connection c;
        for (const auto& w : platform::x11::listWindows(c))
            if (w.pid == pid && w.mapped && w.frame.width > 500) return w.title;
        return {};
    }
    std::string log() const {
        std::ifstream in(dir / "browser.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path dir;
    platform::RgbaImage page;
    platform::RgbaImage side; // the side pane's content, when the page has one
    platform::atspi::Rect document;
    pid_t pid = -1;
};

} // namespace quillora::scrolling::controller::testing
