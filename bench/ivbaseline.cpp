// SPDX-License-Identifier: BSD-3-Clause
// The least any tool built on the Inventor library can do with a model: read
// it whole and write it back. The benchmark measures geoshift and graytint
// against this, built from the same library in the same run.
#include <Inventor/SoDB.h>
#include <Inventor/SoInput.h>
#include <Inventor/SoOutput.h>
#include <Inventor/actions/SoWriteAction.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  SoDB::init();
  const bool binary = argc == 4 && std::strcmp(argv[1], "-b") == 0;
  if (argc != 3 && !binary) {
    std::printf("USAGE: ivbaseline [-b] input_file output_file\n");
    return 1;
  }
  const char *inName = argv[argc - 2];
  const char *outName = argv[argc - 1];

  SoInput input;
  if (!input.openFile(inName)) {
    std::printf("ivbaseline: can't open '%s'\n", inName);
    return 2;
  }
  SoSeparator *root = SoDB::readAll(&input);
  input.closeFile();
  if (!root) {
    std::printf("ivbaseline: can't read '%s'\n", inName);
    return 3;
  }
  root->ref();

  SoWriteAction writer;
  if (!writer.getOutput()->openFile(outName)) {
    std::printf("ivbaseline: can't write '%s'\n", outName);
    return 4;
  }
  writer.getOutput()->setBinary(binary);
  writer.apply(root);
  writer.getOutput()->closeFile();
  return 0;
}
