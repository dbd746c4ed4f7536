// SPDX-License-Identifier: BSD-3-Clause
#include "FileReferences.h"

#include <Inventor/SoPath.h>
#include <Inventor/actions/SoSearchAction.h>
#include <Inventor/lists/SoPathList.h>
#include <Inventor/nodes/SoFile.h>

#include <filesystem>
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
  SoSearchAction search;
  search.setType(SoFile::getClassTypeId());
  search.setInterest(SoSearchAction::ALL);
  search.setSearchingAll(TRUE);
  search.apply(root);

  const SoPathList &paths = search.getPaths();
  for (int i = 0; i < paths.getLength(); ++i) {
    const SoPath *path = paths[i];
    // A File inside another one is part of that file's contents, which are
    // not written.
    bool nested = false;
    for (int k = 0; k + 1 < path->getLength(); ++k)
      if (path->getNode(k)->isOfType(SoFile::getClassTypeId())) nested = true;
    if (nested) continue;

    SoFile *file = static_cast<SoFile *>(path->getTail());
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
