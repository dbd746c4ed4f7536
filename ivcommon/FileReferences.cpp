// SPDX-License-Identifier: BSD-3-Clause
#include "FileReferences.h"

#include "ModelInput.h"
#include "SceneOutput.h"
#include "SceneWalk.h"

#include <Inventor/VRMLnodes/SoVRMLAnchor.h>
#include <Inventor/VRMLnodes/SoVRMLAudioClip.h>
#include <Inventor/VRMLnodes/SoVRMLBackground.h>
#include <Inventor/VRMLnodes/SoVRMLImageTexture.h>
#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/VRMLnodes/SoVRMLMovieTexture.h>
#include <Inventor/VRMLnodes/SoVRMLScript.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoSFString.h>
#include <Inventor/nodes/SoBumpMap.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoImage.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTexture3.h>
#include <Inventor/nodes/SoTextureCubeMap.h>
#include <Inventor/nodes/SoWWWInline.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <utility>

namespace fs = std::filesystem;

const std::vector<NamingFields> &namingFields() {
  static const std::vector<NamingFields> table = {
      {SoTexture2::getClassTypeId(), {"filename"}, false, true},
      {SoImage::getClassTypeId(), {"filename"}, false, true},
      {SoBumpMap::getClassTypeId(), {"filename"}, false, true},
      {SoTexture3::getClassTypeId(), {"filenames"}, false, true},
      {SoTextureCubeMap::getClassTypeId(), {"filenames"}, false, true},
      {SoWWWInline::getClassTypeId(), {"name"}, true, false},
      {SoVRMLInline::getClassTypeId(), {"url"}, true, false},
      {SoVRMLImageTexture::getClassTypeId(), {"url"}, true, true},
      {SoVRMLMovieTexture::getClassTypeId(), {"url"}, true, true},
      {SoVRMLAudioClip::getClassTypeId(), {"url"}, true, true},
      {SoVRMLAnchor::getClassTypeId(), {"url"}, true, false},
      {SoVRMLScript::getClassTypeId(), {"url"}, true, false},
      {SoVRMLBackground::getClassTypeId(),
       {"backUrl", "bottomUrl", "frontUrl", "leftUrl", "rightUrl", "topUrl"},
       true,
       true},
  };
  return table;
}

namespace {

// Where `file` leads from `base`: links resolved as far as the file exists,
// the rest of the name made plain.
FileReference resolve(const fs::path &base, const std::string &file) {
  FileReference reference;
  const fs::path named = fs::path(file).is_absolute() ? fs::path(file) : base / file;
  std::error_code error;
  fs::path path = fs::canonical(named, error);
  if (error) path = fs::weakly_canonical(named, error);
  if (error) path = named.lexically_normal();
  reference.path = path.string();
  reference.found = stat(reference.path.c_str(), &reference.file) == 0;
  return reference;
}

fs::path directoryOfModel(const char *modelPath) {
  std::error_code error;
  const fs::path model = fs::canonical(modelPath ? modelPath : "", error);
  if (!error && fs::is_regular_file(model, error)) return model.parent_path();
  return fs::current_path(error);
}

// Calls `visit` for every file name in the scene with the directory it is
// looked up from and the file the read found for it (absolute; empty when
// none was found or read), and stores the name `visit` leaves behind.
using NameVisit = std::function<void(std::string &name, bool url, const fs::path &base, const std::string &found)>;

void changeQuietly(SoField &field, const std::function<void()> &change) {
  // A changed name must not make the node read its file again, from a name
  // meant for another directory.
  const SbBool notifying = field.isNotifyEnabled();
  field.enableNotify(FALSE);
  change();
  field.enableNotify(notifying);
}

// The file read for the `index`th name of a field: for an Inline's first
// URL, the one the Inline holds; for the others, whatever the read of the
// model found.
std::string foundFor(SoNode *node, const SoField *field, int index) {
  if (node->isOfType(SoVRMLInline::getClassTypeId()) && index == 0) {
    const std::string read = static_cast<SoVRMLInline *>(node)->getFullURLName().getString();
    if (!read.empty()) return read;
  }
  return fileFoundFor(field, index);
}

void visitNames(SoNode *node, const fs::path &base, const NameVisit &visit) {
  if (node->isOfType(SoFile::getClassTypeId())) {
    SoFile *file = static_cast<SoFile *>(node);
    std::string name = file->name.getValue().getString();
    const std::string before = name;
    visit(name, false, base, file->getFullName().getString());
    if (name != before) changeQuietly(file->name, [&] { file->name.setValue(name.c_str()); });
    return;
  }
  for (const NamingFields &naming : namingFields()) {
    if (!node->isOfType(naming.type)) continue;
    for (const char *fieldName : naming.fields) {
      SoField *field = node->getField(fieldName);
      if (!field) continue;
      if (field->isOfType(SoSFString::getClassTypeId())) {
        SoSFString *single = static_cast<SoSFString *>(field);
        std::string name = single->getValue().getString();
        const std::string before = name;
        visit(name, naming.urls, base, foundFor(node, field, 0));
        if (name != before) changeQuietly(*single, [&] { single->setValue(name.c_str()); });
      } else if (field->isOfType(SoMFString::getClassTypeId())) {
        SoMFString *many = static_cast<SoMFString *>(field);
        for (int i = 0; i < many->getNum(); ++i) {
          std::string name = (*many)[i].getString();
          const std::string before = name;
          visit(name, naming.urls, base, foundFor(node, field, i));
          if (name != before) changeQuietly(*many, [&] { many->set1Value(i, name.c_str()); });
        }
      }
    }
  }
}

// The directory the content of a `File` or `Inline` was read from.
fs::path contentDirectory(SoNode *node, const fs::path &base) {
  std::string name;
  if (node->isOfType(SoFile::getClassTypeId())) {
    name = static_cast<SoFile *>(node)->getFullName().getString();
  } else {
    SoVRMLInline *inlined = static_cast<SoVRMLInline *>(node);
    std::string rest;
    name = inlined->getFullURLName().getString();
    if (name.empty() && inlined->url.getNum() > 0) localFileOf(inlined->url[0].getString(), true, name, rest);
  }
  if (name.empty()) return base;
  return fs::path(resolve(base, name).path).parent_path();
}

void forEachName(SoNode *root, const char *modelPath, const NameVisit &visit) {
  std::vector<fs::path> bases = {directoryOfModel(modelPath)};
  walkScene(
      root,
      [&](SoNode *node) {
        visitNames(node, bases.back(), visit);
        if (holdsAnotherFile(node)) bases.push_back(contentDirectory(node, bases.back()));
        return true;
      },
      [&](SoNode *node) {
        if (holdsAnotherFile(node)) bases.pop_back();
      });
}

}  // namespace

bool localFileOf(const std::string &name, bool url, std::string &file, std::string &rest) {
  file = name;
  rest.clear();
  if (url) {
    std::string::size_type colon = name.find(':');
    const std::string::size_type slash = name.find('/');
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
        std::isalpha(static_cast<unsigned char>(name[0]))) {
      if (name.compare(0, 5, "file:") != 0) return false;
      file = name.substr(name.compare(0, 7, "file://") == 0 ? 7 : 5);
    }
    const std::string::size_type hash = file.find('#');
    if (hash != std::string::npos) {
      rest = file.substr(hash);
      file.erase(hash);
    }
  }
  return !file.empty();
}

std::vector<FileReference> fileReferencesOf(SoNode *root, const char *modelPath) {
  std::vector<FileReference> references;
  forEachName(root, modelPath, [&](std::string &name, bool url, const fs::path &base, const std::string &found) {
    std::string local, rest;
    if (!found.empty())
      references.push_back(resolve(base, found));
    else if (localFileOf(name, url, local, rest))
      references.push_back(resolve(base, local));
  });
  return references;
}

void rebaseFileReferences(SoNode *root, const char *modelPath, const std::string &outputDirectory) {
  forEachName(root, modelPath, [&](std::string &name, bool url, const fs::path &base, const std::string &found) {
    std::string local, rest;
    if (!localFileOf(name, url, local, rest) || fs::path(local).is_absolute()) return;
    // What the read actually found, where it found one.
    const fs::path target = resolve(base, found.empty() ? local : found).path;
    fs::path renamed = target;
    if (!outputDirectory.empty()) {
      renamed = target.lexically_relative(outputDirectory);
      if (renamed.empty()) renamed = target;
    }
    name = renamed.string() + rest;
  });
}

const FileReference *referenceReplacedBy(const safefile::OutputTarget &target,
                                         const std::vector<FileReference> &references) {
  for (const FileReference &reference : references)
    if (reference.found && target.replaces(reference.file)) return &reference;
  return nullptr;
}
