// SPDX-License-Identifier: BSD-3-Clause
#include "FileReferences.h"

#include <Inventor/nodes/SoFile.h>

#include <SceneNodes.h>

#include <filesystem>
#include <vector>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The directory a reader of the output will look names up from. Output that
// goes to a device or a pipe has no such directory: the name is made absolute.
bool outputDirectory(const char *outputPath, fs::path &directory)
{
  struct stat st;
  if (stat(outputPath, &st) == 0 && !S_ISREG(st.st_mode)) return false;
  std::error_code error;
  directory = fs::weakly_canonical(fs::absolute(outputPath, error).parent_path(), error);
  return !error;
}

std::string nameFrom(const fs::path &file, const char *outputPath)
{
  fs::path directory;
  if (!outputDirectory(outputPath, directory)) return file.string();
  std::error_code error;
  const fs::path relative = fs::relative(file, directory, error);
  if (error || relative.empty()) return file.string();
  return relative.string();
}

}  // namespace

void rebaseFileReferences(SoNode *root, const char *outputPath)
{
  // Each File node once, however often it is drawn. A File inside another
  // one is part of that file's contents, which are not written.
  std::vector<SoFile *> files;
  forEachNodeOnce(root, [&](SoNode *node) {
    if (!node->isOfType(SoFile::getClassTypeId())) return true;
    files.push_back(static_cast<SoFile *>(node));
    return false;
  });

  for (SoFile *file : files) {
    const std::string name = file->name.getValue().getString();
    const std::string found = file->getFullName().getString();
    if (name.empty() || found.empty() || fs::path(name).is_absolute()) continue;

    std::error_code error;
    const fs::path target = fs::canonical(found, error);
    if (error) continue;
    const std::string rebased = nameFrom(target, outputPath);
    if (rebased == name) continue;
    // Setting the name would make the node read the file again, from a name
    // meant for another directory; only the written name changes.
    file->name.enableNotify(FALSE);
    file->name.setValue(rebased.c_str());
    file->name.enableNotify(TRUE);
  }
}
