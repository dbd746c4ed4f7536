// SPDX-License-Identifier: BSD-3-Clause
#include "FileReferences.h"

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

namespace ivcommon {

// Lists the local files that a scene's nodes name, or rewrites relative names so that they still
// lead there from an output directory. Both passes go through forEachName, which keeps a stack of
// base directories and hands names to a callback; a name the callback changes is stored back into
// its field. This table of node types and fields drives the visit, with SoFile handled apart.
// Files read are found again by field address and index, so the map must belong to this same
// scene. Where the target exists, a relative name is returned only once a lookup shows it leads
// there.
const std::vector<NamingFields> &namingFields() {
  // Built at the first call and then kept. The class type ids are valid only once Inventor has
  // been initialised, so an earlier call would fix bad types in the table for the whole run.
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
  // canonical fails when part of the path does not exist; weakly_canonical then resolves the part
  // that does, and the purely textual form is the last resort. Each call resets `error`, so a
  // later step runs only if the one before it failed.
  fs::path path = fs::canonical(named, error);
  if (error) path = fs::weakly_canonical(named, error);
  if (error) path = named.lexically_normal();
  reference.path = path.string();
  // stat follows links, so `file` describes the file itself; it holds nothing usable when `found`
  // is false.
  reference.found = stat(reference.path.c_str(), &reference.file) == 0;
  return reference;
}

// Device and inode together identify a file, so two paths that differ by links or spelling still
// compare equal.
bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` looked for from `directory` leads to `wanted`: the first
// place the library's search from there finds a file at decides.
bool leadsTo(const fs::path &directory, const fs::path &name, bool image, const struct stat &wanted) {
  // The order is the search order. For an image "a/wood.png" looked for from "/out":
  // "/out/a/wood.png", "/out/wood.png", then "/out/texture/wood.png" and the other subdirectories.
  std::vector<fs::path> places = {directory / name};
  if (image) {
    places.push_back(directory / name.filename());
    for (const char *sub : kImageSubdirectories) places.push_back(directory / sub / name.filename());
  }
  for (const fs::path &place : places) {
    struct stat st;
    if (stat(place.c_str(), &st) != 0) continue;
    // The search passes directories over; a name of a directory (a link's
    // target) leads to it all the same.
    if (sameFile(st, wanted)) return true;
    // Another file found earlier hides the wanted one, even if a later place would lead to it.
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return false;
}

// Calls `visit` for every file name in the scene with the directory it is
// looked up from, whether it is a URL and looked for as an image, and the
// file the read found for it (null when none was found or read), and stores
// the name `visit` leaves behind.
using NameVisit =
    std::function<void(std::string &name, bool url, bool image, const fs::path &base, const FileReference *found)>;

void changeQuietly(SoField &field, const std::function<void()> &change) {
  // A changed name must not make the node read its file again, from a name
  // meant for another directory.
  const SbBool notifying = field.isNotifyEnabled();
  field.enableNotify(FALSE);
  change();
  // Puts back the earlier state rather than TRUE, as notification may already have been off.
  field.enableNotify(notifying);
}

// The pointer returned points into `found` and is valid only as long as that entry is.
// Single-value fields use index 0.
const FileReference *foundFor(const NamesFound &found, const SoField *field, int index) {
  const auto entry = found.find({field, index});
  return entry == found.end() ? nullptr : &entry->second;
}

void visitNames(SoNode *node, const fs::path &base, const NamesFound &found, const NameVisit &visit) {
  if (node->isOfType(SoFile::getClassTypeId())) {
    SoFile *file = static_cast<SoFile *>(node);
    std::string name = file->name.getValue().getString();
    const std::string before = name;
    visit(name, false, false, base, foundFor(found, &file->name, 0));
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
        visit(name, naming.urls, naming.read, base, foundFor(found, field, 0));
        if (name != before) changeQuietly(*single, [&] { single->setValue(name.c_str()); });
      } else if (field->isOfType(SoMFString::getClassTypeId())) {
        SoMFString *many = static_cast<SoMFString *>(field);
        // Values are replaced in place and none is added or removed, so index `i` keeps matching
        // the key under which the read recorded the file.
        for (int i = 0; i < many->getNum(); ++i) {
          std::string name = (*many)[i].getString();
          const std::string before = name;
          visit(name, naming.urls, naming.read, base, foundFor(found, field, i));
          if (name != before) changeQuietly(*many, [&] { many->set1Value(i, name.c_str()); });
        }
      }
    }
  }
}

// The directory the content of a `File` or `Inline` was read from.
fs::path contentDirectory(SoNode *node, const fs::path &base, const NamesFound &found) {
  // Content read from "/m/parts/wheel.iv" has its own names looked up from "/m/parts". Without a
  // recorded file the outer directory stays in force. A node that is not a SoFile must be a
  // SoVRMLInline, because the cast below is unchecked.
  if (node->isOfType(SoFile::getClassTypeId())) {
    const FileReference *read = foundFor(found, &static_cast<SoFile *>(node)->name, 0);
    return read ? fs::path(read->path).parent_path() : base;
  }
  SoVRMLInline *inlined = static_cast<SoVRMLInline *>(node);
  // The URLs are alternatives, so the first one with a file recorded for it settles the directory.
  for (int i = 0; i < inlined->url.getNum(); ++i)
    if (const FileReference *read = foundFor(found, &inlined->url, i)) return fs::path(read->path).parent_path();
  return base;
}

void forEachName(SoNode *root, const std::string &modelDirectory, const NamesFound &found, const NameVisit &visit) {
  std::vector<fs::path> bases = {modelDirectory};
  walkScene(
      root,
      [&](SoNode *node) {
        // The node's own names belong to the file that holds the node, so they are visited before
        // its content's directory is pushed. Renaming them here does no harm to that directory,
        // which comes from `found` and not from the names.
        visitNames(node, bases.back(), found, visit);
        if (holdsAnotherFile(node)) bases.push_back(contentDirectory(node, bases.back(), found));
        return true;
      },
      [&](SoNode *node) {
        // Must test the same condition as the push, or the stack would drift and later names would
        // be looked up from the wrong directory. The model's directory stays at the bottom.
        if (holdsAnotherFile(node)) bases.pop_back();
      });
}

}  // namespace

bool localFileOf(const std::string &name, bool url, std::string &file, std::string &rest) {
  file = name;
  rest.clear();
  if (url) {
    // A colon counts as the end of a scheme only after a leading letter and before any slash, so
    // "./a:b.png" is still a plain path.
    std::string::size_type colon = name.find(':');
    const std::string::size_type slash = name.find('/');
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash) &&
        std::isalpha(static_cast<unsigned char>(name[0]))) {
      if (name.compare(0, 5, "file:") != 0) return false;
      // The longer prefix is tested first because "file:" matches both forms.
      // "file:parts/a.wrl#top" gives the file "parts/a.wrl" and the rest "#top".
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

std::vector<FileReference> fileReferencesOf(SoNode *root, const std::string &modelDirectory, const NamesFound &found) {
  std::vector<FileReference> references;
  forEachName(root, modelDirectory, found,
              [&](std::string &name, bool url, bool, const fs::path &base, const FileReference *read) {
                std::string local, rest;
                // A file the read recorded takes precedence over the name as written, whatever its
                // scheme. The names are not changed here, so the scene stays as it was, and a file
                // named twice is listed twice.
                if (read)
                  references.push_back(resolve(base, read->path));
                else if (localFileOf(name, url, local, rest))
                  references.push_back(resolve(base, local));
              });
  return references;
}

std::string nameFromOutput(const NameInModel &name, const std::string &outputDirectory) {
  const fs::path target = name.found.empty() ? fs::path(name.directory) / name.name : fs::path(name.found);
  const fs::path plain = target.lexically_normal();
  std::error_code error;
  struct stat wanted;
  if (stat(target.c_str(), &wanted) != 0) {
    // Nothing to lead to: the name is kept where it means what it meant.
    if (outputDirectory.empty()) return plain.native();
    // The directories are compared by identity, so another spelling of the same directory also
    // keeps the name as written.
    struct stat from, to;
    if (stat(name.directory.c_str(), &from) == 0 && stat(outputDirectory.c_str(), &to) == 0 && sameFile(from, to))
      return name.name;
    // For "/m/tex/wood.png" and the output "/out" this gives "../m/tex/wood.png". It is worked out
    // on the text alone, as there is no file to check it against.
    const fs::path relative = plain.lexically_relative(outputDirectory);
    return relative.empty() ? plain.native() : relative.native();
  }
  if (!outputDirectory.empty()) {
    const fs::path output(outputDirectory);
    if (leadsTo(output, name.name, name.image, wanted)) return name.name;
    // The links as found first, then the files themselves.
    for (const fs::path &candidate : {plain, fs::canonical(target, error)}) {
      // canonical returns an empty path when it fails, which leaves only the plain candidate.
      if (candidate.empty()) continue;
      const fs::path relative = candidate.lexically_relative(output);
      // The text alone is not enough: ".." after a linked directory goes to the parent of the
      // link's target, so a relative name can look right and lead elsewhere. The image search is
      // off, so the name itself must reach the file.
      if (!relative.empty() && leadsTo(output, relative, false, wanted)) return relative.native();
    }
  }
  // `plain` is absolute here and so replaces "/" when joined. The check is needed because
  // normalising "link/../a.png" to "a.png" can change the file it means.
  if (leadsTo("/", plain, false, wanted)) return plain.native();
  const fs::path canonical = fs::canonical(target, error);
  return error ? plain.native() : canonical.native();
}

void rebaseFileReferences(SoNode *root, const std::string &modelDirectory, const NamesFound &found,
                          const std::string &outputDirectory) {
  forEachName(root, modelDirectory, found,
              [&](std::string &name, bool url, bool image, const fs::path &base, const FileReference *read) {
                std::string local, rest;
                // Returning without touching `name` leaves the field as it is.
                if (!localFileOf(name, url, local, rest) || fs::path(local).is_absolute()) return;
                // With "tex/a.png#x" renamed to "../m/tex/a.png", the field receives
                // "../m/tex/a.png#x".
                const std::string renamed =
                    nameFromOutput({local, base.native(), read ? read->path : std::string(), image}, outputDirectory);
                // Kept, it stays as written, a "file:" in front included.
                if (renamed != local) name = renamed + rest;
              });
}

const FileReference *referenceReplacedBy(const safefile::OutputTarget &target,
                                         const std::vector<FileReference> &references) {
  // `found` is tested first because `file` is valid only then. The result points into
  // `references`, so that vector must outlive its use.
  for (const FileReference &reference : references)
    if (reference.found && target.replaces(reference.file)) return &reference;
  return nullptr;
}

}  // namespace ivcommon
