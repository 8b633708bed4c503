/*
 * Plays a V4L2 device from a script, so that camera code can run without hardware. The test fills
 * the public fields first, then queues pictures or errnos with push_read(), and the camera takes
 * them in that order through wait_readable() and read(). One mutex guards the queue, the current
 * format and the counters, and one condition variable wakes the waits for a picture, for the end
 * of a setup hang and for the last close. nodes() and open() read node_list without the mutex, so
 * it must not change once the camera runs.
 */
#pragma once
// A camera device driven by the test, behind the same calls as libv4l2: its nodes, capabilities,
// frame types and formats, and what each read returns.

#include <linux/videodev2.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "camera/v4l2_device.hpp"

namespace telvano::test {

class ScriptedCamera final : public platform::camera::V4l2Device {
public:
    struct Format {
        std::uint32_t pixelformat;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    // A read: the bytes of a picture, or an errno.
    using Read = std::variant<std::vector<std::uint8_t>, int>;

    // Set up by the test before the camera starts.
    std::vector<std::string> node_list = {"/dev/video0"};
    // Parallel to node_list: QUERYCAP looks up the node's index here with at(), which throws when
    // a node has no entry.
    std::vector<std::uint32_t> node_caps = {V4L2_CAP_VIDEO_CAPTURE};
    std::vector<Format> formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}}}};
    bool refuse_native = false;
    std::uint32_t row_padding = 0;   // bytes after each row of a delivered picture
    int fail_g_fmt = 0;              // errno of G_FMT, 0 = works
    std::optional<int> always_fail;  // every read fails with this errno
    bool hang_in_setup = false;      // QUERYCAP waits for unhang()

    void push_read(Read r) {
        {
            std::lock_guard lock(mutex_);
            reads_.push_back(std::move(r));
        }
        changed_.notify_all();
    }
    void unhang() {
        {
            std::lock_guard lock(mutex_);
            hang_in_setup = false;
        }
        changed_.notify_all();
    }
    // Waits until every opened descriptor was closed again; false after `limit`.
    bool wait_all_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // Without opens_ > 0 a call made before the camera's first open would succeed at once with
        // 0 == 0.
        return changed_.wait_for(lock, limit, [&] { return opens_ > 0 && opens_ == closes_; });
    }
    // Holds the formats as requested, refused ones included, in the order of the S_FMT calls.
    std::vector<v4l2_pix_format> set_formats() {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Counts attempts, so reads that ended in an errno are included.
    std::size_t reads_done() {
        std::lock_guard lock(mutex_);
        return reads_done_;
    }
    // The current format's line length in bytes.
    std::uint32_t stride() {
        std::lock_guard lock(mutex_);
        return current_.bytesperline;
    }

    std::vector<std::string> nodes() override { return node_list; }
    int open(const std::string& path) override {
        for (std::size_t i = 0; i < node_list.size(); ++i) {
            if (node_list[i] != path) continue;
            std::lock_guard lock(mutex_);
            ++opens_;
            // The descriptor carries the node's index: the second node gets 101, and QUERYCAP
            // subtracts 100 to find its capabilities.
            return 100 + static_cast<int>(i);
        }
        errno = ENOENT;
        return -1;
    }
    int close(int) override {
        {
            std::lock_guard lock(mutex_);
            ++closes_;
        }
        changed_.notify_all();
        return 0;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::unique_lock lock(mutex_);
        switch (request) {
            case VIDIOC_QUERYCAP: {
                // Waiting releases the mutex, which lets unhang() and other calls in. There is no
                // time limit, so a test that sets hang_in_setup must call unhang().
                changed_.wait(lock, [&] { return !hang_in_setup; });
                auto* cap = static_cast<v4l2_capability*>(arg);
                *cap = {};
                cap->capabilities = node_caps.at(static_cast<std::size_t>(fd - 100));
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                // EINVAL past the last index is how V4L2 tells the caller that an enumeration is
                // complete.
                if (d->index >= formats.size()) return fail(EINVAL);
                d->pixelformat = formats[d->index].pixelformat;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* s = static_cast<v4l2_frmsizeenum*>(arg);
                for (const auto& f : formats) {
                    if (f.pixelformat != s->pixel_format) continue;
                    if (s->index >= f.sizes.size()) return fail(EINVAL);
                    s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                    s->discrete.width = f.sizes[s->index].first;
                    s->discrete.height = f.sizes[s->index].second;
                    return 0;
                }
                return fail(EINVAL);
            }
            case VIDIOC_S_FMT: {
                auto* f = static_cast<v4l2_format*>(arg);
                // Recorded before the refusal below, so a test can see which formats were tried.
                set_.push_back(f->fmt.pix);
                // A refusal leaves current_ as it was, as G_FMT and stride() will show.
                if (refuse_native && f->fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24) return fail(EINVAL);
                current_ = f->fmt.pix;
                const std::uint32_t bpp = current_.pixelformat == V4L2_PIX_FMT_BGR24 ? 3 : 4;
                // A BGR24 width of 640 with row_padding 16 gives 640 * 3 + 16 = 1936 bytes per
                // line. The caller gets this back in its own struct and must step through rows by
                // it.
                current_.bytesperline = current_.width * bpp + row_padding;
                current_.sizeimage = current_.bytesperline * current_.height;
                f->fmt.pix = current_;
                return 0;
            }
            case VIDIOC_G_FMT: {
                if (fail_g_fmt != 0) return fail(fail_g_fmt);
                static_cast<v4l2_format*>(arg)->fmt.pix = current_;
                return 0;
            }
            default: return fail(ENOTTY);
        }
    }
    ssize_t read(int, void* buffer, std::size_t n) override {
        std::lock_guard lock(mutex_);
        ++reads_done_;
        if (always_fail) return fail(*always_fail);
        // An empty script behaves like a non-blocking device with no picture ready.
        if (reads_.empty()) return fail(EAGAIN);
        Read r = std::move(reads_.front());
        reads_.pop_front();
        if (const int* err = std::get_if<int>(&r)) return fail(*err);
        const auto& bytes = std::get<std::vector<std::uint8_t>>(r);
        // One read takes one whole entry: bytes beyond n are dropped, not kept for the next read.
        const std::size_t len = std::min(n, bytes.size());
        std::memcpy(buffer, bytes.data(), len);
        return static_cast<ssize_t>(len);
    }
    int wait_readable(int, int timeout_ms) override {
        std::unique_lock lock(mutex_);
        // Reported as readable, so that the caller goes on to read() and meets the errno there.
        if (always_fail) return 1;
        // A queued errno counts as readable too. Nothing is taken from the queue here; read() does
        // that.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !reads_.empty(); })
                   ? 1
                   : 0;
    }

private:
    static int fail(int err) {
        errno = err;
        return -1;
    }

    std::mutex mutex_;
    // Shared by waits with different conditions, hence notify_all: waking a single thread could
    // pick one whose condition still fails.
    std::condition_variable changed_;
    std::deque<Read> reads_;
    // What G_FMT reports until the first accepted S_FMT.
    v4l2_pix_format current_{640, 480, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 1280, 1280 * 480, 0, 0, 0, 0,
                             0,   0};
    std::vector<v4l2_pix_format> set_;
    int opens_ = 0;
    int closes_ = 0;
    std::size_t reads_done_ = 0;
};

}  // namespace telvano::test
