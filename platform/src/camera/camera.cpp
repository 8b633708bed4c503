/*
 * Runs a camera on a thread of its own and hands each picture to a callback as packed 32-bit BGRA.
 * The thread first opens a device and settles its format, reports the outcome through the reply,
 * and only after a success enters the read loop. The settled format stays fixed while the loop
 * runs and decides how the bytes are read. The stop function and the thread share one flag, which
 * the loop checks between reads and which also cuts short the pause after a failure.
 */
#include "telvano/platform/camera.hpp"

#include <linux/videodev2.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "camera/camera_types.hpp"
#include "camera/v4l2_device.hpp"
#include "telvano/core/log.hpp"
#include "telvano/core/log_fields.hpp"

namespace telvano::platform::camera {

// Shared by the camera thread and the stop function given to start_device_thread. The mutex guards
// the flag, which is never cleared once set.
struct CameraControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;

    void request_stop() {
        {
            // The flag changes under the lock so that a thread in pause() cannot test it, miss the
            // notification and then sleep the full time.
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex);
        return stop;
    }
    // Waits `d` unless the stop flag comes first; false once stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        // The predicate covers both spurious wake-ups and a stop requested before the wait began,
        // which returns at once.
        changed.wait_for(lock, d, [&] { return stop; });
        return !stop;
    }
};

namespace {

// Bounds both sides before any buffer is sized: at 8192 x 8192 a BGRA picture already takes 256
// MiB.
constexpr std::uint32_t kMaxSide = 8'192;
// Counts failures in a row, since each delivered picture resets the count; the 201st ends the
// loop.
constexpr std::uint32_t kFailuresBeforeGivingUp = 200;

const auto& log() {
    static const auto logger = core::log::get("telvano_platform::camera");
    return logger;
}

std::string errno_text(int err) {
    return fmt::format("{} (errno {})", std::system_category().message(err), err);
}

core::CoreError step_error(std::string_view step, int err) {
    return core::CoreError::capture(fmt::format("câmera ({}): {}", step, errno_text(err)));
}

// These formats all store blue, green, red and then a fourth byte. They can share one copy path
// because to_frame overwrites that fourth byte.
bool is_bgra(std::uint32_t pixelformat) {
    return pixelformat == V4L2_PIX_FMT_ABGR32 || pixelformat == V4L2_PIX_FMT_XBGR32 ||
           pixelformat == V4L2_PIX_FMT_BGR32;
}

// The device's frame types: every discrete size of every format, a stepwise or continuous
// range as the size nearest 640 x 480 in it; at most the first kMaxFrameTypes.
std::vector<FrameType> frame_types(V4l2Device& dev, int fd) {
    std::vector<FrameType> types;
    for (std::uint32_t f = 0; types.size() < kMaxFrameTypes; ++f) {
        v4l2_fmtdesc desc{};
        desc.index = f;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The driver reports the end of the list as an error, so a failed call is the normal way
        // out of this loop and of the inner one. A format that lists no sizes adds nothing.
        if (dev.ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        for (std::uint32_t s = 0; types.size() < kMaxFrameTypes; ++s) {
            v4l2_frmsizeenum size{};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            if (dev.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                types.push_back({desc.pixelformat, size.discrete.width, size.discrete.height});
                continue;
            }
            const auto& sw = size.stepwise;
            // A step of 0 would divide by zero below, so it counts as 1.
            const std::uint32_t step_w = std::max<std::uint32_t>(sw.step_width, 1);
            const std::uint32_t step_h = std::max<std::uint32_t>(sw.step_height, 1);
            // std::clamp needs its upper bound not below the lower one, so a maximum smaller than
            // the minimum is raised to it.
            const std::uint32_t w =
                std::clamp<std::uint32_t>(640, sw.min_width, std::max(sw.min_width, sw.max_width));
            const std::uint32_t h =
                std::clamp<std::uint32_t>(480, sw.min_height, std::max(sw.min_height, sw.max_height));
            // Rounds down to a size on the device's grid, counted from the minimum. With a minimum
            // width of 48 and a step of 32, 640 becomes 48 + 18 * 32 = 624.
            types.push_back({desc.pixelformat, sw.min_width + (w - sw.min_width) / step_w * step_w,
                             sw.min_height + (h - sw.min_height) / step_h * step_h});
            break;  // a range is one type
        }
    }
    return types;
}

// What the read loop needs of the format the device delivers.
struct Delivered {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t image_size = 0;
    bool bgra = false;  // 4 bytes per pixel in BGRA order; else BGR24
};

core::Result<Delivered> current_format(V4l2Device& dev, int fd) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev.ioctl(fd, VIDIOC_G_FMT, &fmt) != 0) return core::fail(step_error("formato", errno));
    const auto& p = fmt.fmt.pix;
    return Delivered{p.width, p.height, p.bytesperline, p.sizeimage, is_bgra(p.pixelformat)};
}

// Opens the first capture device and settles its format. The descriptor is returned open.
core::Result<std::pair<int, Delivered>> set_up(V4l2Device& dev) {
    int fd = -1;
    // Keeps the errno of the last node that would not open. If no node serves, it is reported in
    // preference to "no camera found", even when other nodes opened but could not capture.
    int open_error = 0;
    for (const auto& node : dev.nodes()) {
        const int candidate = dev.open(node);
        if (candidate < 0) {
            open_error = errno;
            continue;
        }
        v4l2_capability cap{};
        if (dev.ioctl(candidate, VIDIOC_QUERYCAP, &cap) == 0) {
            // One physical camera may have several nodes. device_caps describes this node alone,
            // while capabilities covers the whole device and could make a metadata node look like
            // a capture node.
            const std::uint32_t caps =
                (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if (caps & V4L2_CAP_VIDEO_CAPTURE) {
                fd = candidate;
                break;
            }
        }
        dev.close(candidate);
    }
    if (fd < 0) {
        if (open_error != 0) return core::fail(step_error("abrindo", open_error));
        return core::fail(core::CoreError::capture("nenhuma câmera encontrada"));
    }
    // Closes the descriptor on every early return below; setting its fd to -1 at the end hands the
    // descriptor to the caller.
    struct Closer {
        V4l2Device& dev;
        int fd;
        ~Closer() {
            if (fd >= 0) dev.close(fd);
        }
    } closer{dev, fd};

    const auto types = frame_types(dev, fd);
    if (const auto chosen = choose_frame_type(types)) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = types[*chosen].width;
        fmt.fmt.pix.height = types[*chosen].height;
        fmt.fmt.pix.pixelformat = types[*chosen].pixelformat;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        // A refusal is not fatal: the device keeps its present format, and that is what gets read
        // back next.
        if (dev.ioctl(fd, VIDIOC_S_FMT, &fmt) != 0)
            log()->warn("câmera recusou o formato nativo escolhido: {}", errno_text(errno));
    }
    // The driver may adjust the size and line length it was asked for, so the values used from
    // here on are those it reports.
    auto delivered = current_format(dev, fd);
    if (!delivered) return core::fail(std::move(delivered.error()));
    if (!delivered->bgra) {
        // libv4l2 converts whatever the device sends into BGR24; it is widened to BGRA per picture.
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = delivered->width;
        fmt.fmt.pix.height = delivered->height;
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (dev.ioctl(fd, VIDIOC_S_FMT, &fmt) != 0)
            return core::fail(step_error("convertendo para RGB32", errno));
        // The call can succeed with another pixel format put in place of the requested one.
        // Without this test the loop would read those bytes as BGR24.
        if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24)
            return core::fail(step_error("convertendo para RGB32", EINVAL));
        // Line length and image size change with the pixel format, so the earlier values no longer
        // hold.
        delivered = current_format(dev, fd);
        if (!delivered) return core::fail(std::move(delivered.error()));
    }
    log()->info("câmera aberta{}{}{}", core::log::field("width", delivered->width),
                core::log::field("height", delivered->height), core::log::field("stride", delivered->stride));
    closer.fd = -1;
    return std::pair{fd, *delivered};
}

// One picture from the read buffer, or the reason it cannot be one.
core::Result<core::screen::Frame> to_frame(const Delivered& d, const std::vector<std::uint8_t>& buf,
                                           std::size_t n) {
    const std::size_t bpp = d.bgra ? 4 : 3;
    const std::size_t row = std::size_t{d.width} * bpp;
    // A reported line length shorter than the pixels it must hold, zero included, is replaced by
    // the packed length.
    const std::size_t stride = std::max<std::size_t>(d.stride, row);
    // The last line needs no padding after it. For 640 x 480 BGR24 with a stride of 2048, 2048 *
    // 479 + 1920 = 982,912 bytes are enough. The height must be at least 1, which read_loop checks
    // first, or the subtraction would wrap.
    if (n < stride * (d.height - 1) + row)
        return core::fail(core::CoreError::capture("câmera: quadro incompleto"));
    core::Bytes out(std::size_t{d.width} * d.height * 4);
    for (std::uint32_t y = 0; y < d.height; ++y) {
        const std::uint8_t* src = buf.data() + y * stride;
        std::uint8_t* dst = out.data() + std::size_t{y} * d.width * 4;
        if (d.bgra) {
            std::memcpy(dst, src, row);
            // The fourth byte from the camera may hold anything, so each pixel is made opaque.
            for (std::uint32_t x = 0; x < d.width; ++x) dst[x * 4 + 3] = 255;
        } else {
            for (std::uint32_t x = 0; x < d.width; ++x) {
                dst[x * 4 + 0] = src[x * 3 + 0];
                dst[x * 4 + 1] = src[x * 3 + 1];
                dst[x * 4 + 2] = src[x * 3 + 2];
                dst[x * 4 + 3] = 255;
            }
        }
    }
    return core::screen::frame_new(d.width, d.height, std::move(out));
}

// Runs until a stop or until the camera is given up. It leaves the descriptor open for
// camera_thread to close.
void read_loop(V4l2Device& dev, int fd, const Delivered& d, CameraControl& control, CameraCallback& callback,
               const CameraSettings& settings) {
    std::uint32_t failures = 0;
    std::vector<std::uint8_t> buf;
    // False when the camera is given up.
    auto failed = [&](const core::CoreError& e) {
        ++failures;
        // Logs the 1st, 50th, 100th failure and so on, so that a dead camera does not flood the
        // log.
        if (failures == 1 || failures % 50 == 0)
            log()->warn("falha lendo a câmera ({}x): {}", failures, e.message());
        if (failures > kFailuresBeforeGivingUp) {
            log()->warn("câmera parou de responder; desligando");
            return false;
        }
        // Also false when a stop arrives during the pause, so the callers need just one test to
        // leave.
        return control.pause(settings.failure_pause);
    };
    const int poll_ms = static_cast<int>(settings.poll.count());
    while (!control.stopped()) {
        // The format never changes here, so a bad size fails on every round until the camera is
        // given up.
        if (d.width < 1 || d.width > kMaxSide || d.height < 1 || d.height > kMaxSide) {
            if (!failed(core::CoreError::capture("câmera: tamanho de quadro inválido"))) return;
            continue;
        }
        const int ready = dev.wait_readable(fd, poll_ms);
        // A timeout is not a failure; it only brings the loop back to the stop flag. A stop does
        // not interrupt the wait itself, so it can take up to one poll interval to be noticed.
        if (ready == 0) continue;
        if (ready < 0) {
            if (errno == EINTR) continue;
            if (!failed(step_error("lendo", errno))) return;
            continue;
        }
        const std::size_t bpp = d.bgra ? 4 : 3;
        const std::size_t want = std::max<std::size_t>(
            {d.image_size, std::size_t{std::max<std::uint32_t>(d.stride, d.width * bpp)} * d.height});
        // A driver's line length or image size is trusted up to twice a packed BGRA picture.
        buf.resize(std::min<std::size_t>(want, std::size_t{d.width} * d.height * 8));
        const ssize_t n = dev.read(fd, buf.data(), buf.size());
        if (n < 0) {
            // The descriptor is non-blocking, so a picture may turn out not to be there yet; this
            // is neither counted nor paused for.
            if (errno == EAGAIN || errno == EINTR) continue;
            if (!failed(step_error("lendo", errno))) return;
            continue;
        }
        auto frame = to_frame(d, buf, static_cast<std::size_t>(n));
        if (!frame) {
            if (!failed(frame.error())) return;
            continue;
        }
        // Reset before the callback runs, so an exception thrown there does not count against the
        // camera.
        failures = 0;
        try {
            callback(std::move(*frame));
        } catch (...) {
            // The picture is lost; the camera goes on.
        }
    }
}

void camera_thread(V4l2Device& dev, CameraCallback& callback, CameraControl& control, DeviceReply& reply,
                   const CameraSettings& settings) {
    ::pthread_setname_np(::pthread_self(), "camera");
    auto opened = set_up(dev);
    if (!opened) {
        reply.send(core::fail(std::move(opened.error())));
        return;
    }
    // Sent before the first read, so the opener learns that the device is ready without waiting
    // for a picture.
    reply.send({});
    read_loop(dev, opened->first, opened->second, control, callback, settings);
    dev.close(opened->first);
}

}  // namespace

std::optional<std::size_t> choose_frame_type(std::span<const FrameType> types) {
    std::optional<std::size_t> best;
    std::int64_t best_score = 0;
    for (std::size_t i = 0; i < types.size() && i < kMaxFrameTypes; ++i) {
        const std::int64_t w = types[i].width;
        // The 10,000 added below 640 keeps small widths behind the usual larger ones: 1920 scores
        // 1,280 and 320 scores 10,320, so 1920 wins.
        const std::int64_t score = w >= 640 ? w - 640 : 10'640 - w;
        if (!best || score < best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// The thread's function owns the callback and shares the device. The control is held by both
// lambdas, so it stays valid whichever of them is destroyed first.
core::Result<CameraHandle> start_thread(std::shared_ptr<V4l2Device> device, CameraCallback callback,
                                        CameraSettings settings) {
    auto control = std::make_shared<CameraControl>();
    return start_device_thread(
        [device = std::move(device), callback = std::move(callback), control, settings](
            DeviceReply& reply) mutable { camera_thread(*device, callback, *control, reply, settings); },
        [control] { control->request_stop(); }, settings.reply_wait, "a câmera não respondeu");
}

core::Result<CameraHandle> open(CameraCallback callback) {
    return start_thread(libv4l2_device(), std::move(callback));
}

}  // namespace telvano::platform::camera
