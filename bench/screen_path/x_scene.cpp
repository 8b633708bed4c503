// An X client that draws a desktop-like scene at a fixed rate, for the whole-path benchmark:
// "office" moves a 320x240 dialog 4 px a frame over a text window, scrolls a 640x208 terminal
// by one line a frame and ticks a clock; "video" adds a 640x360 region of noise every frame.
//
//   x_scene --display :N --scene office|video [--fps 30] [--seconds 60]

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Draws an endless fake desktop straight through Xlib, with no toolkit and no event handling. The
// options are checked first, then one window covers the screen and the static text goes into an
// off-screen pixmap. From there a timed loop repaints the moving parts, using that pixmap to erase
// the dialog's old position. A single random generator feeds the document, the noise and the
// terminal in that order, so adding a draw earlier changes everything after it.
struct Args {
    std::string display;
    bool video = false;
    int fps = 30;
    int seconds = 60;
};

// Reads options strictly in pairs, so a last option without a value is not looked at. Any scene
// other than "video" means office. atoi gives 0 for text that is not a number, which the final
// check rejects, so the division by fps in main never sees zero.
bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--display")
            a.display = v;
        else if (k == "--scene")
            a.video = v == "video";
        else if (k == "--fps")
            a.fps = std::atoi(v.c_str());
        else if (k == "--seconds")
            a.seconds = std::atoi(v.c_str());
        else
            return false;
    }
    return !a.display.empty() && a.fps > 0 && a.seconds > 0;
}

constexpr int kLine = 16;

const char* const kWords[] = {"relatório", "orçamento", "reunião", "cliente",  "proposta", "prazo",
                              "contrato",  "entrega",   "fatura",  "planilha", "projeto",  "equipe"};

// Appends random words until there are at least `chars` bytes, then cuts to exactly that many. The
// length counts UTF-8 bytes, so an accented letter takes two.
std::string text_line(std::mt19937& rng, std::size_t chars) {
    std::string s;
    while (s.size() < chars) {
        s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
        s += ' ';
    }
    s.resize(chars);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr, "uso: x_scene --display :N --scene office|video [--fps N] [--seconds N]\n");
        return 2;
    }
    Display* d = XOpenDisplay(a.display.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "x_scene: não abriu %s\n", a.display.c_str());
        return 1;
    }
    const int screen = DefaultScreen(d);
    const int W = DisplayWidth(d, screen);
    const int H = DisplayHeight(d, screen);
    const Window root = RootWindow(d, screen);
    XSetWindowAttributes attrs{};
    // Keeps the window manager from placing, resizing or decorating the window, so it stays at 0,0
    // at full screen size.
    attrs.override_redirect = True;
    attrs.background_pixel = 0x3a6ea5;
    const Window win = XCreateWindow(d, root, 0, 0, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWOverrideRedirect | CWBackPixel, &attrs);
    // The map request goes ahead of the drawing on the same connection, so the first copy lands on
    // a mapped window without waiting for an Expose event.
    XMapRaised(d, win);
    const GC gc = XCreateGC(d, win, 0, nullptr);
    XFontStruct* font = XLoadQueryFont(d, "fixed");
    // Without the font, the GC keeps the server's default one.
    if (font != nullptr) XSetFont(d, gc, font->fid);

    // The text window: drawn once into a pixmap, restored where the dialog leaves it.
    const int doc_x = 80, doc_y = 60, doc_w = 1100, doc_h = 900;
    const Pixmap doc = XCreatePixmap(d, win, doc_w, doc_h, DefaultDepth(d, screen));
    // The fixed seed gives the same text and noise on every run.
    std::mt19937 rng(7);
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, doc, gc, 0, 0, doc_w, doc_h);
    XSetForeground(d, gc, 0x202020);
    for (int y = kLine; y < doc_h; y += kLine) {
        const std::string l = text_line(rng, 170);
        XDrawString(d, doc, gc, 8, y, l.data(), static_cast<int>(l.size()));
    }
    XCopyArea(d, doc, win, gc, 0, 0, doc_w, doc_h, doc_x, doc_y);

    const int term_x = 1220, term_y = 600, term_w = 640, term_h = 208;
    XSetForeground(d, gc, 0x101010);
    XFillRectangle(d, win, gc, term_x, term_y, term_w, term_h);
    const int vid_x = 1220, vid_y = 80, vid_w = 640, vid_h = 360;

    // A few noise pictures, cycled: generating noise is the client's cost, not the host's.
    std::vector<XImage*> noise;
    if (a.video) {
        for (int k = 0; k < 4; ++k) {
            // Must come from malloc, because XDestroyImage frees the pixels along with the image.
            auto* px = static_cast<char*>(std::malloc(std::size_t(vid_w) * vid_h * 4));
            for (std::size_t i = 0; i < std::size_t(vid_w) * vid_h; ++i) {
                const std::uint32_t v = rng();
                std::memcpy(px + i * 4, &v, 4);
            }
            noise.push_back(XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, px,
                                         vid_w, vid_h, 32, 0));
        }
    }

    int dlg_x = doc_x + 40, dlg_y = doc_y + 100, dx = 4, dy = 4;
    const int dlg_w = 320, dlg_h = 240;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / a.fps);
    const auto start = std::chrono::steady_clock::now();
    const auto stop = start + std::chrono::seconds(a.seconds);
    auto next = start;
    for (long frame = 0; std::chrono::steady_clock::now() < stop; ++frame) {
        // Restore the text under the old dialog, move it, draw it.
        XCopyArea(d, doc, win, gc, dlg_x - doc_x, dlg_y - doc_y, dlg_w, dlg_h, dlg_x, dlg_y);
        // The direction flips before the move, so the dialog never leaves the document and the
        // restoring copy always reads inside the pixmap. For x the limit is 80 + 1100 - 320 = 860:
        // there, 864 would overshoot, so the next position is 856.
        if (dlg_x + dx < doc_x || dlg_x + dx + dlg_w > doc_x + doc_w) dx = -dx;
        if (dlg_y + dy < doc_y || dlg_y + dy + dlg_h > doc_y + doc_h) dy = -dy;
        dlg_x += dx;
        dlg_y += dy;
        XSetForeground(d, gc, 0xe8e8e8);
        XFillRectangle(d, win, gc, dlg_x, dlg_y, dlg_w, dlg_h);
        XSetForeground(d, gc, 0x1a569c);
        XFillRectangle(d, win, gc, dlg_x, dlg_y, dlg_w, 24);
        XSetForeground(d, gc, 0x000000);
        // XDrawRectangle covers one pixel more than the given width and height; the -1 keeps the
        // border inside the area restored next frame, so it leaves no trail.
        XDrawRectangle(d, win, gc, dlg_x, dlg_y, dlg_w - 1, dlg_h - 1);
        const char* msg = "Deseja salvar as alterações?";
        XDrawString(d, win, gc, dlg_x + 20, dlg_y + 80, msg, static_cast<int>(std::strlen(msg)));

        // The terminal scrolls by one line.
        XCopyArea(d, win, win, gc, term_x, term_y + kLine, term_w, term_h - kLine, term_x, term_y);
        XSetForeground(d, gc, 0x101010);
        // The scroll leaves the old last line in place, so its strip is cleared before the new
        // text.
        XFillRectangle(d, win, gc, term_x, term_y + term_h - kLine, term_w, kLine);
        XSetForeground(d, gc, 0x40ff40);
        const std::string l = "$ " + text_line(rng, 90);
        XDrawString(d, win, gc, term_x + 4, term_y + term_h - 4, l.data(), static_cast<int>(l.size()));

        // The clock.
        const std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
        XSetForeground(d, gc, 0x303030);
        XFillRectangle(d, win, gc, W - 100, H - 28, 100, 28);
        XSetForeground(d, gc, 0xffffff);
        XDrawString(d, win, gc, W - 80, H - 10, clock, static_cast<int>(std::strlen(clock)));

        // The noise list is empty in the office scene, so the test also guards the modulo.
        if (a.video) XPutImage(d, win, gc, noise[frame % noise.size()], 0, 0, vid_x, vid_y, vid_w, vid_h);
        // Waits until the server has processed the frame, so requests can't pile up ahead of it.
        XSync(d, False);

        // Absolute deadlines; after a stall, skip ahead rather than burst.
        next += period;
        const auto t = std::chrono::steady_clock::now();
        // At 30 fps, a frame due at 33 ms that ends at 100 ms moves the deadline to 100, and the
        // following one to about 133.
        if (next < t) next = t;
        std::this_thread::sleep_until(next);
    }
    for (XImage* img : noise) XDestroyImage(img);
    // Closing the connection also releases the window, pixmap and GC on the server.
    XCloseDisplay(d);
    return 0;
}
