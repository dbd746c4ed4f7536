// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "FileReferences.h"

#include <Inventor/SoInput.h>

#include <cstdio>
#include <string>
#include <vector>

class SoSeparator;

namespace ivcommon {

// Reads an Inventor or VRML model together with the files it names: `File`
// nodes, VRML `Inline` nodes, `EXTERNPROTO` declarations, and the images,
// sounds and movies of textures, backgrounds and audio clips.
//
// Every named file is found and checked here, in the library's own hooks (a
// `File` node and the nodes that load images or sounds are read as node
// types of this file's, put in the library's place for the read; an Inline
// and an EXTERNPROTO come through the library's fetch callbacks), never by a
// hook on the C library: the library itself opens no name the model holds.
// A relative name is looked for in the directory of the file that names it
// first, then in the library's search list (the directories of the files
// being read, then the current directory), never in the current directory
// first. Each candidate is opened as a path only (O_PATH), which neither
// blocks on a pipe nor opens a device, nor lets a process blocked writing to
// a pipe go on; only a regular file outside the kernel's own file systems
// (/proc, /sys) is then opened for reading, through that very descriptor,
// and the library reads from that descriptor. A named file that cannot be
// read (missing, not readable, not a regular file, no descriptor left), or
// that includes itself through the files that include it, fails the whole
// read, naming the file, where the library would leave the part out and
// carry on.
//
// Once read, the model's graph is checked before anything walks it: a node
// that contains itself (`DEF S Separator { USE S }`), which the library
// builds as it is written, and a graph nested deeper than kMaxSceneDepth
// (SceneWalk.h; deeper, a walk of the library's would exhaust the stack) are
// refused, naming the node.
//
// While reading, the count of values parsed is reported to the guarded run
// (guardedReadAdvanced), so that a slow but advancing read is never taken for
// a stuck one.
class ModelInput : public SoInput {
public:
  ModelInput();
  ~ModelInput() override;
  ModelInput(const ModelInput &) = delete;
  ModelInput &operator=(const ModelInput &) = delete;

  // Only a file checked beforehand is pushed (see ModelInput.cpp); any
  // other name is refused, so the library never opens a name by itself.
  SbBool pushFile(const char *fileName) override;
  // The name of a file read through a descriptor handed over, which the
  // library itself does not know.
  const char *getCurFileName() const override;

  SbBool read(SbString &s) override;
  SbBool read(SbName &n, SbBool validIdent = FALSE) override;
  SbBool read(int &i) override;
  SbBool read(unsigned int &i) override;
  SbBool read(short &s) override;
  SbBool read(unsigned short &s) override;
  SbBool read(float &f) override;
  SbBool read(double &d) override;
  SbBool readBinaryArray(unsigned char *c, int length) override;
  SbBool readBinaryArray(int32_t *l, int length) override;
  SbBool readBinaryArray(float *f, int length) override;
  SbBool readBinaryArray(double *d, int length) override;

  // Makes `file`, opened on the checked file `path`, the one that the next
  // pushFile reads, in place of whatever name that call gives. The input
  // owns it from now on.
  void handOver(FILE *file, const std::string &path);

private:
  SbBool counted(SbBool ok, unsigned long long values = 1);

  FILE *handed_ = nullptr;   // waiting for pushFile
  FILE *reading_ = nullptr;  // being read, closed with the input
  std::string name_;
};

// What became of reading a model.
struct ModelRead {
  SoSeparator *root = nullptr;  // referenced once; null when the read failed
  std::string reference;        // the named file that failed the read, if one did
  std::string why;              // what was wrong with it
  std::string refused;          // what is wrong with the model's graph, if anything
  // True when what failed the read must never be handed to another reader:
  // a file named that is no regular file or lies in /proc or /sys, a file
  // that includes itself, a graph that contains itself or nests too deep.
  // False for a file that is missing or cannot be read.
  bool unsafe = false;
  // Where the model's own relative names were looked for first: its file's
  // directory, as named (links on the way kept), or the current directory
  // for a model read from standard input.
  std::string directory;
  std::vector<FileReference> filesRead;  // every file read for the model, but the model's own
  NamesFound found;                      // the file read for each name, as found
};

// Reads the whole model from `input`, opened on the model's file, with every
// file it names checked as described above. How far into the model's file
// the read is goes to a progress line (Progress.h), erased when it returns.
ModelRead readModel(ModelInput &input);

// The directory whose files a model read from `modelName` names first, from
// `currentDirectory` (absolute): that of its file, but for a model read from
// standard input or a descriptor (/dev/stdin, /proc/self/fd/0), whose
// directory holds no model's parts: then the current directory.
std::string modelDirectory(const std::string &modelName, const std::string &currentDirectory);

}  // namespace ivcommon
