// OpenGL 3.3 core through the toolkit's back-end; the few calls of our own come from GLFW's
// loader, so nothing links libGL directly.

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdint>
#include <string>

#include "ui/gpu_backend.hpp"

namespace telvano::app::ui {
namespace {

// No GL header is included, so the OpenGL constants this code passes are spelt out by value. This
// one is read once, in GlBackend::init.
constexpr unsigned kMaxTextureSize = 0x0D33;

using GetIntegerv = void (*)(unsigned, int*);
using Viewport = void (*)(int, int, int, int);
using ClearColor = void (*)(float, float, float, float);
using Clear = void (*)(unsigned);
using GetString = const unsigned char* (*)(unsigned);

// The names passed to glGetString for the engine report.
constexpr unsigned kVendor = 0x1F00, kRenderer = 0x1F01, kVersion = 0x1F02;

// The few OpenGL calls of our own, from GLFW's loader.
struct Gl {
    // The pointers stay null until load_all runs. They may be called only after it has returned
    // true and while an OpenGL context is current.
    void (*viewport)(int, int, int, int) = nullptr;
    void (*clear_color)(float, float, float, float) = nullptr;
    void (*clear)(unsigned) = nullptr;
    void (*gen_textures)(int, unsigned*) = nullptr;
    void (*delete_textures)(int, const unsigned*) = nullptr;
    void (*bind_texture)(unsigned, unsigned) = nullptr;
    void (*tex_parameteri)(unsigned, unsigned, int) = nullptr;
    void (*tex_image_2d)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*) = nullptr;
    void (*tex_sub_image_2d)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*) = nullptr;
    void (*pixel_storei)(unsigned, int) = nullptr;
    void (*get_integerv)(unsigned, int*) = nullptr;

    // glfwGetProcAddress needs a current context and returns null for a function it can't find.
    // The null is stored as it is, and load_all judges the whole set at the end.
    template <class F>
    static void load(F& f, const char* name) {
        f = reinterpret_cast<F>(glfwGetProcAddress(name));
    }
    bool load_all() {
        load(viewport, "glViewport");
        load(clear_color, "glClearColor");
        load(clear, "glClear");
        load(gen_textures, "glGenTextures");
        load(delete_textures, "glDeleteTextures");
        load(bind_texture, "glBindTexture");
        load(tex_parameteri, "glTexParameteri");
        load(tex_image_2d, "glTexImage2D");
        load(tex_sub_image_2d, "glTexSubImage2D");
        load(pixel_storei, "glPixelStorei");
        load(get_integerv, "glGetIntegerv");
        // One missing function fails the whole table, so that no caller has to test a single
        // pointer before using it.
        return viewport && clear_color && clear && gen_textures && delete_textures && bind_texture &&
               tex_parameteri && tex_image_2d && tex_sub_image_2d && pixel_storei && get_integerv;
    }
};

constexpr unsigned kTexture2d = 0x0DE1, kMinFilter = 0x2801, kMagFilter = 0x2800, kLinear = 0x2601,
                   kWrapS = 0x2802, kWrapT = 0x2803, kClampToEdge = 0x812F, kRgba = 0x1908, kRgba8 = 0x8058,
                   kUnsignedByte = 0x1401, kUnpackAlignment = 0x0CF5, kUnpackRowLength = 0x0CF2,
                   kTextureBinding2d = 0x8069, kColorBufferBit = 0x4000;

// Picture textures made on whichever context is current at the call. The function table is loaded
// on first use, and each upload goes through Bound, so that the toolkit's own texture binding and
// unpack settings survive it.
class GlTextures final : public call_ui::TextureSink {
public:
    std::optional<call_ui::Texture> create(std::string_view name, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) override {
        if (!ready()) return std::nullopt;
        // The name stays 0 when OpenGL makes none, and 0 is no texture of ours: that case gives
        // the caller nothing.
        unsigned id = 0;
        gl_.gen_textures(1, &id);
        if (id == 0) return std::nullopt;
        Bound bound(gl_, id);
        // OpenGL's default minifying filter expects mipmaps. Only level 0 is uploaded here, so
        // without a plain linear filter the texture would be incomplete and would not show its
        // picture.
        gl_.tex_parameteri(kTexture2d, kMinFilter, static_cast<int>(kLinear));
        gl_.tex_parameteri(kTexture2d, kMagFilter, static_cast<int>(kLinear));
        // Clamping keeps linear filtering at one edge from mixing in pixels of the opposite edge.
        gl_.tex_parameteri(kTexture2d, kWrapS, static_cast<int>(kClampToEdge));
        gl_.tex_parameteri(kTexture2d, kWrapT, static_cast<int>(kClampToEdge));
        gl_.tex_image_2d(kTexture2d, 0, static_cast<int>(kRgba8), static_cast<int>(width),
                         static_cast<int>(height), 0, kRgba, kUnsignedByte, rgba.data());
        // The OpenGL name travels as the value of the pointer: name 7 becomes the pointer value 7,
        // not an address to follow. id_of turns it back.
        return call_ui::Texture{reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)), width, height,
                                std::string(name)};
    }

    // Overwrites the pixels in place, so the size stays the one given to create. OpenGL reads
    // width x height x 4 bytes from the span: a 64 x 32 picture needs 8192.
    void update(call_ui::Texture& texture, std::span<const std::uint8_t> rgba) override {
        if (!ready()) return;
        Bound bound(gl_, id_of(texture));
        gl_.tex_sub_image_2d(kTexture2d, 0, 0, 0, static_cast<int>(texture.width),
                             static_cast<int>(texture.height), kRgba, kUnsignedByte, rgba.data());
    }

    void free(call_ui::Texture& texture) override {
        if (!ready()) return;
        const unsigned id = id_of(texture);
        gl_.delete_textures(1, &id);
        // A null id reads back as name 0, which glDeleteTextures ignores, so freeing the same
        // Texture twice does no harm.
        texture.id = nullptr;
    }

private:
    static unsigned id_of(const call_ui::Texture& t) {
        return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(t.id));
    }
    // Loads the functions at the first call and keeps the answer. A failed load is not tried
    // again, so that first call has to come with a context current.
    bool ready() {
        if (!loaded_) ok_ = gl_.load_all(), loaded_ = true;
        return ok_;
    }
    // Binds a texture with tightly packed rows and puts the previous binding back.
    struct Bound {
        // The three settings are read before any is changed, since the destructor can only restore
        // what was saved here.
        Bound(Gl& g, unsigned id) : gl(g) {
            gl.get_integerv(kTextureBinding2d, &previous);
            gl.get_integerv(kUnpackAlignment, &alignment);
            gl.get_integerv(kUnpackRowLength, &row_length);
            gl.bind_texture(kTexture2d, id);
            // A row of RGBA pixels is always a multiple of 4 bytes (3 pixels are 12), so alignment
            // 4 adds no padding. A row length of 0 tells OpenGL that rows are as long as the
            // picture is wide.
            gl.pixel_storei(kUnpackAlignment, 4);
            gl.pixel_storei(kUnpackRowLength, 0);
        }
        ~Bound() {
            gl.pixel_storei(kUnpackAlignment, alignment);
            gl.pixel_storei(kUnpackRowLength, row_length);
            gl.bind_texture(kTexture2d, static_cast<unsigned>(previous));
        }
        // A reference to the table of the GlTextures that made it; a Bound lives only for the
        // length of one call.
        Gl& gl;
        int previous = 0, alignment = 4, row_length = 0;
    };

    Gl gl_;
    bool loaded_ = false, ok_ = false;
};

// The font texture of the current context again from its atlas; before the context's first
// frame there is none yet, and that frame makes it with the device objects.
std::expected<void, std::string> remake_font_texture(bool drawn) {
    // Success without work: the atlas as it stands then is what the first frame will upload.
    if (!drawn) return {};
    // The old texture goes first, so that the new one takes its place instead of being added
    // beside it.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    if (!ImGui_ImplOpenGL3_CreateFontsTexture()) return std::unexpected("textura das fontes não foi criada");
    return {};
}

// Both windows ask for an OpenGL 3.3 core context.
void gl_window_hints() {
    // GLFW applies hints to the windows created after them, so this has to run before the window
    // exists. Version 3.3 core goes with the "#version 330 core" given to the toolkit's shaders.
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

// The chat window: a GL context shared with the host window's, so the pictures made there show
// here too.
class GlWindow final : public WindowRenderer {
public:
    // The host window is only borrowed: it must outlive this object, since shutdown makes its
    // context current again.
    explicit GlWindow(GLFWwindow* host) : host_(host) {}
    ~GlWindow() override { shutdown(); }

    void window_hints() override { gl_window_hints(); }
    bool shares_host_context() const override { return true; }

    // Works on the new window's context and returns to the host's whether it succeeded or not.
    // What did start is recorded in two flags, so that shutdown can release a half-finished start.
    std::expected<void, std::string> init(GLFWwindow* window) override {
        window_ = window;
        glfwMakeContextCurrent(window);
        // The interval belongs to the current context, hence after the switch. With 0 the swap
        // does not wait for the display; the host window's, set to 1, does.
        glfwSwapInterval(0);
        const bool loaded = gl_.load_all();
        // With false the toolkit installs no GLFW callbacks of its own, so input events have to be
        // handed to it by other means.
        if (loaded && ImGui_ImplGlfw_InitForOpenGL(window, false)) {
            glfw_ = true;
            renderer_ = ImGui_ImplOpenGL3_Init("#version 330 core");
        }
        glfwMakeContextCurrent(host_);
        // One test covers all three failures, because renderer_ can only be true when the
        // functions loaded and the GLFW back-end started.
        if (!renderer_) return std::unexpected("OpenGL 3.3 indisponível na janela da conversa");
        return {};
    }
    void begin() override { glfwMakeContextCurrent(window_); }
    void end() override { glfwMakeContextCurrent(host_); }
    void new_frame() override {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        // The renderer's first NewFrame makes its device objects, the font texture among them.
        // From here on upload_fonts has something to replace.
        drawn_ = true;
    }
    std::expected<void, std::string> upload_fonts() override { return remake_font_texture(drawn_); }
    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) override {
        int w = 0, h = 0;
        // The size in pixels, which on a scaled display differs from the window's size in screen
        // coordinates; the viewport needs pixels.
        glfwGetFramebufferSize(window_, &w, &h);
        gl_.viewport(0, 0, w, h);
        gl_.clear_color(clear[0], clear[1], clear[2], 1.0f);
        gl_.clear(kColorBufferBit);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        glfwSwapBuffers(window_);
        return {};
    }
    // Does nothing before init and on a second call, so the destructor may follow an explicit
    // shutdown. The back-ends are released on the context they were started on, the renderer
    // before the platform part, and then the host's context is current again.
    void shutdown() override {
        if (!window_) return;
        glfwMakeContextCurrent(window_);
        if (renderer_) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_) ImGui_ImplGlfw_Shutdown();
        renderer_ = glfw_ = false;
        glfwMakeContextCurrent(host_);
        window_ = nullptr;
    }

private:
    GLFWwindow* host_;
    GLFWwindow* window_ = nullptr;
    Gl gl_;
    bool glfw_ = false, renderer_ = false, drawn_ = false;
};

// The host window's renderer. Its context is made current in init and is expected to stay so
// between calls; GlWindow switches away from it and gives it back. Only the toolkit's renderer
// part is started here, not its GLFW part.
class GlBackend final : public GpuBackend {
public:
    void window_hints() override { gl_window_hints(); }

    std::expected<render::EngineInfo, std::string> init(GLFWwindow* window) override {
        window_ = window;
        glfwMakeContextCurrent(window);
        glfwSwapInterval(1);
        get_integerv_ = reinterpret_cast<GetIntegerv>(glfwGetProcAddress("glGetIntegerv"));
        viewport_ = reinterpret_cast<Viewport>(glfwGetProcAddress("glViewport"));
        clear_color_ = reinterpret_cast<ClearColor>(glfwGetProcAddress("glClearColor"));
        clear_ = reinterpret_cast<Clear>(glfwGetProcAddress("glClear"));
        if (!get_integerv_ || !viewport_ || !clear_color_ || !clear_)
            return std::unexpected("OpenGL sem as funções básicas");
        int side = 0;
        get_integerv_(kMaxTextureSize, &side);
        // The query leaves 0 when it fails. The limit then stays empty, which means unknown rather
        // than zero.
        if (side > 0) max_side_ = static_cast<std::uint32_t>(side);
        if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return std::unexpected("OpenGL 3.3 indisponível");
        initialised_ = true;
        // OpenGL names its driver by these three texts: who made it, the device it drives, and
        // its version, which carries the driver's own.
        const auto get_string = reinterpret_cast<GetString>(glfwGetProcAddress("glGetString"));
        // A missing function or a null answer gives an empty text: the report is filled as far as
        // possible and never fails init.
        const auto text = [get_string](unsigned name) {
            const unsigned char* s = get_string ? get_string(name) : nullptr;
            return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
        };
        render::EngineInfo info;
        info.glow = render::GlowEngine{text(kRenderer), text(kVendor), text(kVersion)};
        return info;
    }

    std::optional<std::uint32_t> max_texture_side() const override { return max_side_; }

    std::expected<void, std::string> upload_fonts() override { return remake_font_texture(drawn_); }

    void new_frame() override {
        ImGui_ImplOpenGL3_NewFrame();
        drawn_ = true;
    }

    std::expected<void, std::string> render(ImDrawData* data, const float clear[3]) override {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window_, &w, &h);
        viewport_(0, 0, w, h);
        clear_color_(clear[0], clear[1], clear[2], 1.0f);
        clear_(kColorBufferBit);
        ImGui_ImplOpenGL3_RenderDrawData(data);
        glfwSwapBuffers(window_);
        return {};
    }

    void shutdown() override {
        // Needs the host's context current. The flag makes a second call, or one after a failed
        // init, do nothing.
        if (initialised_) ImGui_ImplOpenGL3_Shutdown();
        initialised_ = false;
    }

    std::unique_ptr<WindowRenderer> window_renderer(GLFWwindow* host) override {
        return std::make_unique<GlWindow>(host);
    }

    // Made on the host window's context, shared with the chat window's.
    std::shared_ptr<call_ui::TextureSink> textures() override {
        // Made once and shared, so both windows draw from the same textures. No OpenGL call
        // happens here; the functions load at the first create.
        if (!textures_) textures_ = std::make_shared<GlTextures>();
        return textures_;
    }

private:
    GLFWwindow* window_ = nullptr;
    bool initialised_ = false;
    bool drawn_ = false;
    std::optional<std::uint32_t> max_side_;
    GetIntegerv get_integerv_ = nullptr;
    Viewport viewport_ = nullptr;
    ClearColor clear_color_ = nullptr;
    Clear clear_ = nullptr;
    std::shared_ptr<GlTextures> textures_;
};

}  // namespace

std::unique_ptr<GpuBackend> make_gl_backend() {
    return std::make_unique<GlBackend>();
}

}  // namespace telvano::app::ui
