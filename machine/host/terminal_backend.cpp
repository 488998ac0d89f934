// The board's monitor on the terminal (host/backend.h): the picture on the
// alternate screen while it is wanted (the PC-98's text display off and the
// board driving the monitor), the normal screen, with what was on it, back
// with the text display, followed by the text the program wrote meanwhile.
// From the machine's pump it looks whether the picture shows 20 times a
// second, and at once when what is wanted has changed, and draws the picture
// as the pacer lets: a quick frame of each change while it moves (at most 20
// a second), and the fine picture once it has come to rest. While the
// picture shows, the board hears so at every service: a look and an
// announcement cost next to nothing, so neither waits for the drawing (a
// busy program, such as a load, leaves the pacer no time to draw at all).
// Its keys come with the terminal's bytes, which the keyboard reads.
#include "machine/host/backend.h"

#include "machine/host/clock.h"
#include "machine/host/pacing.h"
#include "machine/host/terminal_picture.h"

#include <algorithm>

namespace pc98::host {

namespace {

constexpr uint64_t kLookNs = 50'000'000;
constexpr uint64_t kServeIntervalNs = 1'000'000'000 / 60; // the pump's longest

class TerminalBackend final : public Backend {
  public:
    explicit TerminalBackend(const TerminalBackendOptions& o) : fd_(o.fd), wanted_(o.wanted) {
        picture_.caps = terminal_detect(nullptr, o.replies);
        picture_.aspect = o.aspect;
    }
    ~TerminalBackend() override { screen_leave(); }

    const char* name() const override { return "terminal"; }
    uint64_t period_ns() const override { return period_ns_; }
    bool showing() const override { return screen_shown(); }

    bool serve(const BackendService& service, bool* drew) override {
        if (drew) *drew = false;
        const uint64_t now = now_ns();
        const bool wanted = wanted_ && wanted_();
        if (now >= next_look_ns_ || wanted != looked_wanted_) {
            look(wanted);
            next_look_ns_ = now + kLookNs;
        }
        if (!screen_shown()) return true;
        if (service.source.announce) announcer_.beat(service.source.announce);
        // A quick frame of a moving picture comes at most 20 times a second,
        // the picture at rest as soon as the pacer's share allows.
        const TerminalPicture::Need need = picture_.need(fd_, service.source);
        // While the program waits, the next service comes when the picture at
        // rest is due, else within 1/60 s while a frame waits for the pacer,
        // else (nothing to draw) in 50 ms.
        const uint64_t rest = picture_.rest_due_ns();
        period_ns_ = rest > now ? std::clamp<uint64_t>(rest - now, 1'000'000, kServeIntervalNs)
                     : need != TerminalPicture::Need::Nothing ? kServeIntervalNs
                                                              : kLookNs;
        if (need == TerminalPicture::Need::Nothing ||
            (service.paced && !pacer_.due(now, need == TerminalPicture::Need::Rest, service.idle)))
            return true;
        picture_.draw(need, service.source, out_);
        screen_write(out_);
        if (service.paced) pacer_.drew(need == TerminalPicture::Need::Rest);
        if (drew) *drew = true;
        return true;
    }

  private:
    void look(bool wanted) {
        looked_wanted_ = wanted;
        if (wanted == screen_shown()) return;
        if (wanted)
            screen_enter(fd_, terminal_graphics_end(picture_.caps));
        else
            screen_leave();
        picture_.reset();
    }

    int fd_;
    std::function<bool()> wanted_;
    TerminalPicture picture_;
    FramePacer pacer_{kLookNs};
    Announcer announcer_;
    uint64_t next_look_ns_ = 0;
    uint64_t period_ns_ = kLookNs;
    bool looked_wanted_ = false;
    std::string out_;
};

} // namespace

std::unique_ptr<Backend> make_terminal_backend(const TerminalBackendOptions& options) {
    return std::make_unique<TerminalBackend>(options);
}

} // namespace pc98::host
