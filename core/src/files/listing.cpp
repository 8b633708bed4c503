#include "telvano/core/files/listing.hpp"

namespace telvano::core::files {

Result<DirListing> list_dir(const std::optional<std::string>&) {
    return fail(CoreError::files("não implementado"));
}
bool compare_entries(const FileEntry& a, const FileEntry& b) {
    return a.name < b.name;
}

}  // namespace telvano::core::files
