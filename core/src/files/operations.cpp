#include "telvano/core/files/operations.hpp"

namespace telvano::core::files {
namespace fs = std::filesystem;

Result<fs::path> make_dir(const fs::path&, std::string_view) {
    return fail(CoreError::files("não implementado"));
}
Result<fs::path> rename(const fs::path&, std::string_view) {
    return fail(CoreError::files("não implementado"));
}
Status delete_entry(const fs::path&, DeleteMode) {
    return fail(CoreError::files("não implementado"));
}
Result<fs::path> copy(const fs::path&, const fs::path&) {
    return fail(CoreError::files("não implementado"));
}
Result<fs::path> move_into(const fs::path&, const fs::path&) {
    return fail(CoreError::files("não implementado"));
}
Status copy_tree(const fs::path&, const fs::path&) {
    return fail(CoreError::files("não implementado"));
}
void set_recycle_handler(RecycleHandler) {}

}  // namespace telvano::core::files
