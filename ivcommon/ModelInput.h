// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "FileReferences.h"

#include <Inventor/SoInput.h>

#include <string>
#include <vector>

class SoSeparator;

// Reads an Inventor or VRML model together with the files it names: `File`
// nodes, VRML `Inline` nodes and `EXTERNPROTO` declarations.
//
// A named file is opened only when it is a regular file outside the kernel's
// own file systems: a device, a pipe or a socket (or an entry of /proc or
// /sys, whose content has no end or changes as it is read) would hang the
// read or feed it without end. A named file that cannot be read (missing,
// not readable, not a regular file, no descriptor left) fails the whole read,
// naming the file, where the library would leave the part out and carry on.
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

  // Included files are pushed through here: checked first, then read.
  SbBool pushFile(const char *fileName) override;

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

private:
  SbBool counted(SbBool ok, unsigned long long values = 1);
};

// What became of reading a model.
struct ModelRead {
  SoSeparator *root = nullptr;  // referenced once; null when the read failed
  std::string reference;        // the named file that failed the read, if one did
  std::string why;              // what was wrong with it
  std::vector<FileReference> filesRead;  // every file read for the model, but the model's own
};

// Reads the whole model from `input`, opened on the model's file, with every
// file it names checked as described above.
ModelRead readModel(ModelInput &input);
