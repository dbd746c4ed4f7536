// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A model names other files: included models, textures, sounds, linked
// worlds. A relative name is looked up from the directory of the file that
// holds it, so a model written to another directory must name them anew.

#include <Inventor/SoType.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

class SoField;
class SoNode;
namespace safefile {
class OutputTarget;
}

namespace ivcommon {

// One file a model names, where it leads.
struct FileReference {
  std::string path;  // absolute
  struct stat file;  // valid when `found`
  bool found = false;
};

// What a read found for the names of a model: by field and index of the name
// in it, the file read for it, its path as found (the directory searched and
// the name, links on the way kept).
using NamesFound = std::map<std::pair<const SoField *, int>, FileReference>;

// The subdirectories of a directory in which the library looks for an image
// (or a sound, or a movie) by the last component of its name.
inline constexpr const char *kImageSubdirectories[] = {"texture", "textures", "images", "pics", "pictures"};

// The fields that name files, by the type of node that has them. URLs
// (`urls`) are alternatives and may carry a scheme and a '#' part; plain
// file names are names through and through, each one counting. `read`: the
// library reads the files while reading or drawing the model (an Inline is
// fetched by ModelInput itself); the others name links, scripts or worlds
// that are not read.
struct NamingFields {
  SoType type;
  std::vector<const char *> fields;
  bool urls;
  bool read;
};
const std::vector<NamingFields> &namingFields();

// Splits a name into the local file it names and what follows it ("#part").
// False when it names no local file: empty, a fragment alone, or a URL (when
// `url`) with a scheme other than file: (http:, javascript:, ...).
bool localFileOf(const std::string &name, bool url, std::string &file, std::string &rest);

// Every file reference of a scene whose own names were looked for from
// `modelDirectory`, the files found for them by its read given by `found`,
// including those inside node kits and inside included files (a `File` is
// written back as a reference, or inlined with its content, which then
// carries its own references). The nodes and fields covered:
//   File.name, Texture2.filename, Image.filename, BumpMap.filename,
//   Texture3.filenames, TextureCubeMap.filenames, WWWInline.name,
//   VRML Inline.url, ImageTexture.url, MovieTexture.url, AudioClip.url,
//   Anchor.url, Script.url and Background's six *Url fields.
// A URL with a scheme other than file: names no local file and is left as it
// is; the part after '#' stays with the name.
std::vector<FileReference> fileReferencesOf(SoNode *root, const std::string &modelDirectory, const NamesFound &found);

// One relative name of a model, as the read met it.
struct NameInModel {
  std::string name;       // the local file named (without a "#part")
  std::string directory;  // absolute: the directory it was looked for from first
  std::string found;      // absolute: the file read for it, as found; empty when none was
  bool image = false;     // looked for as the library looks for an image (kImageSubdirectories)
};

// The name under which a model in `outputDirectory` (absolute, links
// resolved; empty for standard output, a pipe or a device) names the file
// that `name` led to. The name as written stays wherever it still leads to
// that file from the output's directory: in place above all, and from any
// directory that holds the same names. Otherwise it becomes the shortest
// relative name that leads there, the symbolic links on the way as they were
// found (a link to a versioned file stays a link, a folder reached through a
// link stays reached through it); where no such name leads there, the one
// through the files themselves; where no relative name does (no output
// directory), an absolute one. A file that does not exist is named as it was
// when the output stays in the same directory, else by its place.
std::string nameFromOutput(const NameInModel &name, const std::string &outputDirectory);

// Gives every relative name of the scene the name nameFromOutput gives it
// for `outputDirectory`; the names are read as for fileReferencesOf.
// Absolute names, and URLs that name no local file, keep their names. The
// referenced files themselves are never touched.
void rebaseFileReferences(SoNode *root, const std::string &modelDirectory, const NamesFound &found,
                          const std::string &outputDirectory);

// The first of `references` that writing to `target` would replace, null
// when none: a model written over a file it reads would lose that part, or
// come to include itself.
const FileReference *referenceReplacedBy(const safefile::OutputTarget &target,
                                         const std::vector<FileReference> &references);

}  // namespace ivcommon
