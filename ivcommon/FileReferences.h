// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A model names other files: included models, textures, sounds, linked
// worlds. A relative name is looked up from the directory of the file that
// holds it, so a model written to another directory must name them anew.

#include <Inventor/SoType.h>

#include <string>
#include <sys/stat.h>
#include <vector>

class SoNode;
namespace safefile {
class OutputTarget;
}

// One file a model names, where it leads.
struct FileReference {
  std::string path;  // absolute, links resolved where the file exists
  struct stat file;  // valid when `found`
  bool found = false;
};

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

// Every file reference of a scene that was read from `modelPath`, including
// those inside node kits and inside included files (a `File` is written back
// as a reference, or inlined with its content, which then carries its own
// references). The nodes and fields covered:
//   File.name, Texture2.filename, Image.filename, BumpMap.filename,
//   Texture3.filenames, TextureCubeMap.filenames, WWWInline.name,
//   VRML Inline.url, ImageTexture.url, MovieTexture.url, AudioClip.url,
//   Anchor.url, Script.url and Background's six *Url fields.
// A URL with a scheme other than file: names no local file and is left as it
// is; the part after '#' stays with the name.
std::vector<FileReference> fileReferencesOf(SoNode *root, const char *modelPath);

// Renames every reference read through a relative name so that it leads to
// the same file from `outputDirectory` (the directory of the file actually
// written, links resolved); with no directory (a pipe, a device, standard
// output) the names are made absolute. Absolute names, and URLs that name no
// local file, keep their names. The referenced files themselves are never
// touched.
void rebaseFileReferences(SoNode *root, const char *modelPath, const std::string &outputDirectory);

// The first of `references` that writing to `target` would replace, null
// when none: a model written over a file it reads would lose that part, or
// come to include itself.
const FileReference *referenceReplacedBy(const safefile::OutputTarget &target,
                                         const std::vector<FileReference> &references);
