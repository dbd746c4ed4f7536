// SPDX-License-Identifier: BSD-3-Clause
// The model reader and writer both Inventor tools share, in-process: how a
// part a model includes is judged and shared, where a model's names are
// looked for, and how they are named again in a model written elsewhere.

#include "FileReferences.h"
#include "ModelInput.h"
#include "ModelRoundTrip.h"
#include "SceneWalk.h"
#include "TestFiles.h"

#include <Inventor/SoDB.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoSeparator.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace ivcommon;

namespace {

const std::string IV = "#Inventor V2.1 ascii\n";

// Reads `path` with the tools' reader.
ModelRead readModelAt(const std::string &path) {
  SoDB::init();
  ModelInput input;
  if (!input.openFile(path.c_str(), FALSE)) return {};
  return readModel(input);
}

// The File nodes of a graph, in the order a walk meets them.
std::vector<SoFile *> filesIn(SoNode *root) {
  std::vector<SoFile *> files;
  walkScene(root, [&](SoNode *node) {
    if (node->isOfType(SoFile::getClassTypeId())) files.push_back(static_cast<SoFile *>(node));
    return true;
  });
  return files;
}

// The temporary folder with the links on the way resolved, as the output's
// folder is given to the rebase.
std::string realDirectory(const TempDir &dir) { return fs::canonical(dir.path()).native(); }

void makeDirectories(const std::string &base, const std::vector<std::string> &names) {
  for (const std::string &name : names) fs::create_directories(base + "/" + name);
}

}  // namespace

// A part is judged by what it holds: one that is damaged, that is no model
// at all or that is empty fails the whole read, naming it, at any depth; the
// library would leave it out with a message and read on.
TEST(IncludedParts, PartThatHoldsNoModelFailsTheRead) {
  struct Case {
    const char *name;
    std::string part;  // part.iv, which the model includes
    bool read;
  };
  const Case cases[] = {
      {"a damaged part", IV + "Separator { Cube {\n", false},
      {"a file that is no model", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n",
       false},
      {"an empty file", "", false},
      {"a part damaged after its first node", IV + "Cube {} Sphere {\n", false},
      {"a part that holds no node", IV, true},
      {"a part of two nodes", IV + "Cube {} Sphere {}\n", true},
  };
  for (const Case &c : cases) {
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nested ? ", included by an included file" : ""));
      TempDir dir;
      writeFile(dir.file("part.iv"), c.part);
      writeFile(dir.file("middle.iv"), IV + "File { name \"part.iv\" }\n");
      writeFile(dir.file("model.iv"),
                IV + "Separator { Cube {} File { name \"" + (nested ? "middle.iv" : "part.iv") + "\" } }\n");
      const ModelRead read = readModelAt(dir.file("model.iv"));
      if (c.read) {
        ASSERT_NE(read.root, nullptr) << read.reference << ": " << read.why;
        read.root->unref();
        continue;
      }
      EXPECT_EQ(read.root, nullptr);
      EXPECT_EQ(read.reference, dir.file("part.iv"));
      EXPECT_EQ(read.why, "it is not a model that can be read");
      EXPECT_FALSE(read.unsafe);
    }
  }
}

// The nodes of a part keep their order and their own grouping, as the
// library's File holds them.
TEST(IncludedParts, PartHoldsTheNodesOfItsFile) {
  TempDir dir;
  writeFile(dir.file("part.iv"), IV + "Separator { Cube {} } Sphere {}\n");
  writeFile(dir.file("model.iv"), IV + "Separator { File { name \"part.iv\" } }\n");
  const ModelRead read = readModelAt(dir.file("model.iv"));
  ASSERT_NE(read.root, nullptr) << read.why;
  const std::vector<SoFile *> files = filesIn(read.root);
  ASSERT_EQ(files.size(), 1u);
  const SoChildList &children = *files[0]->getChildren();
  ASSERT_EQ(children.getLength(), 2);
  EXPECT_TRUE(children[0]->isOfType(SoSeparator::getClassTypeId()));
  EXPECT_EQ(children[1]->getTypeId().getName(), SbName("Sphere"));
  read.root->unref();
}

// A file included again, by its name or by another that leads to it (a
// symbolic or a hard link), is not read again: its nodes are shared, as DEF
// and USE share them. A file of the same content is another file.
TEST(IncludedParts, EachFileIsReadOnce) {
  TempDir dir;
  writeFile(dir.file("part.iv"), IV + "Cube {}\n");
  writeFile(dir.file("copy.iv"), IV + "Cube {}\n");
  ASSERT_EQ(symlink("part.iv", dir.file("symbolic.iv").c_str()), 0);
  ASSERT_EQ(link(dir.file("part.iv").c_str(), dir.file("hard.iv").c_str()), 0);
  writeFile(dir.file("model.iv"), IV + "Separator { File { name \"part.iv\" } File { name \"part.iv\" } "
                                       "File { name \"symbolic.iv\" } File { name \"hard.iv\" } "
                                       "File { name \"copy.iv\" } }\n");
  const ModelRead read = readModelAt(dir.file("model.iv"));
  ASSERT_NE(read.root, nullptr) << read.why;
  const std::vector<SoFile *> files = filesIn(read.root);
  ASSERT_EQ(files.size(), 5u);
  const SoNode *cube = (*files[0]->getChildren())[0];
  for (int i = 1; i < 4; ++i) EXPECT_EQ((*files[i]->getChildren())[0], cube) << i;
  EXPECT_NE((*files[4]->getChildren())[0], cube);
  read.root->unref();
}

// Sixteen files, each including the next twice: read once each, the graph
// holds some fifty nodes, not the 2^16 copies of the last one.
TEST(IncludedParts, FanOutOfIncludesIsReadInItsOwnSize) {
  TempDir dir;
  const int levels = 16;
  for (int i = 0; i < levels; ++i) {
    const std::string next = "level" + std::to_string(i + 1) + ".iv";
    writeFile(dir.file("level" + std::to_string(i) + ".iv"),
              i + 1 < levels ? IV + "Separator { Translation { translation 1 0 0 } File { name \"" + next +
                                   "\" } File { name \"" + next + "\" } }\n"
                             : IV + "Cube {}\n");
  }
  const ModelRead read = readModelAt(dir.file("level0.iv"));
  ASSERT_NE(read.root, nullptr) << read.why;
  int nodes = 0;
  walkScene(read.root, [&](SoNode *) { return ++nodes, true; });
  EXPECT_LE(nodes, 4 * levels);
  read.root->unref();
}

// The directory whose files a model names first: that of the model's file,
// but never /dev or /proc, which a model read from standard input or a
// descriptor would otherwise take for it.
TEST(ModelDirectory, IsTheModelsOwnButNeverADeviceDirectory) {
  struct Case {
    const char *model;
    const char *directory;
  };
  const Case cases[] = {
      {"model.iv", "/home/user/work"},
      {"parts/model.iv", "/home/user/work/parts"},
      {"/srv/models/model.iv", "/srv/models"},
      {"/dev/stdin", "/home/user/work"},
      {"/dev/fd/0", "/home/user/work"},
      {"/proc/self/fd/0", "/home/user/work"},
      {"../../../dev/stdin", "/home/user/work"},
      {"/devices/model.iv", "/devices"},
      {"", "/home/user/work"},
  };
  for (const Case &c : cases) EXPECT_EQ(modelDirectory(c.model, "/home/user/work"), c.directory) << c.model;
}

// A model read from standard input finds its parts from the current
// directory, never from /dev: a name under shm/ is not taken from the
// world-writable /dev/shm, whether or not the current directory has it.
TEST(ModelDirectory, ModelFromStandardInputNamesPartsFromTheCurrentDirectory) {
  for (const bool partHere : {true, false}) {
    SCOPED_TRACE(partHere ? "part in the current directory" : "part only in /dev/shm");
    TempDir dir;
    const std::string unique = "ivcommon-test-" + std::to_string(getpid());
    const std::string name = "shm/" + unique + "/part.iv";
    makeDirectories(dir.path(), {"shm/" + unique});
    if (partHere) writeFile(dir.file(name), IV + "Cube {}\n");
    ASSERT_EQ(mkdir(("/dev/shm/" + unique).c_str(), 0700), 0);
    writeFile("/dev/shm/" + unique + "/part.iv", IV + "Sphere {}\n");
    writeFile(dir.file("model.iv"), IV + "Separator { File { name \"" + name + "\" } }\n");

    const std::string before = fs::current_path().native();
    fs::current_path(dir.path());
    const int model = open("model.iv", O_RDONLY | O_CLOEXEC);
    const int savedInput = dup(STDIN_FILENO);
    dup2(model, STDIN_FILENO);
    const ModelRead read = readModelAt("/dev/stdin");
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    close(model);
    const std::string current = fs::current_path().native();
    fs::current_path(before);
    unlink(("/dev/shm/" + unique + "/part.iv").c_str());
    rmdir(("/dev/shm/" + unique).c_str());

    EXPECT_EQ(fs::canonical(read.directory), fs::canonical(dir.path()));
    if (!partHere) {
      EXPECT_EQ(read.root, nullptr);
      EXPECT_EQ(read.reference, current + "/" + name);
      EXPECT_EQ(read.why, "not found");
      continue;
    }
    ASSERT_NE(read.root, nullptr) << read.reference << ": " << read.why;
    const std::vector<SoFile *> files = filesIn(read.root);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0]->getChildren()->getLength(), 1);
    EXPECT_EQ((*files[0]->getChildren())[0]->getTypeId().getName(), SbName("Cube"));
    read.root->unref();
  }
}

// How a name is written in a model that goes to another directory, or back
// where it came from. In the folder:
//   lib/part.iv, other/part-v2.iv, a/model.iv's names:
//   a/liblink -> ../lib          (a folder reached through a link)
//   a/current.iv -> ../other/part-v2.iv   (a link to a versioned file)
//   a/textures/wood.png          (an image found by its last component)
//   alink -> a                   (the model's own folder under another name)
//   c/liblink -> ../lib          (another folder holding the same names)
TEST(NameFromOutput, KeepsWhatStillLeadsThereAndRebasesTheRest) {
  TempDir temp;
  const std::string root = realDirectory(temp);
  makeDirectories(root, {"lib", "other", "a/textures", "b", "c", "deep/out"});
  writeFile(root + "/lib/part.iv", IV);
  writeFile(root + "/other/part-v2.iv", IV);
  writeFile(root + "/a/textures/wood.png", "image\n");
  ASSERT_EQ(symlink("../lib", (root + "/a/liblink").c_str()), 0);
  ASSERT_EQ(symlink("../other/part-v2.iv", (root + "/a/current.iv").c_str()), 0);
  ASSERT_EQ(symlink("a", (root + "/alink").c_str()), 0);
  ASSERT_EQ(symlink("../lib", (root + "/c/liblink").c_str()), 0);

  struct Case {
    const char *what;
    NameInModel name;  // its directory and found file relative to the folder
    const char *output;
    const char *written;  // a leading '/' stands for the folder
  };
  const Case cases[] = {
      {"in place, through a linked folder", {"liblink/part.iv", "a", "a/liblink/part.iv"}, "a", "liblink/part.iv"},
      {"in place, a versioned link", {"current.iv", "a", "a/current.iv"}, "a", "current.iv"},
      {"in place, an image found in a subfolder", {"wood.png", "a", "a/textures/wood.png", true}, "a", "wood.png"},
      {"in place, a missing file", {"missing.iv", "a", ""}, "a", "missing.iv"},
      {"in place, a folder (an Anchor's)", {"textures", "a", ""}, "a", "textures"},
      {"a relocatable folder, written where it leads",
       {"liblink/part.iv", "alink", "alink/liblink/part.iv"},
       "a",
       "liblink/part.iv"},
      {"a folder holding the same names", {"liblink/part.iv", "a", "a/liblink/part.iv"}, "c", "liblink/part.iv"},
      {"moved beside, the linked folder kept",
       {"liblink/part.iv", "a", "a/liblink/part.iv"},
       "b",
       "../a/liblink/part.iv"},
      {"moved beside, the versioned link kept", {"current.iv", "a", "a/current.iv"}, "b", "../a/current.iv"},
      {"moved deeper", {"current.iv", "a", "a/current.iv"}, "deep/out", "../../a/current.iv"},
      {"moved beside, an image", {"wood.png", "a", "a/textures/wood.png", true}, "b", "../a/textures/wood.png"},
      {"moved beside, a missing file", {"missing.iv", "a", ""}, "b", "../a/missing.iv"},
      {"moved beside, a folder", {"textures", "a", ""}, "b", "../a/textures"},
      {"moved deeper, found by a name that climbs out of a linked folder",
       {"../lib/part.iv", "a/liblink", "a/liblink/../lib/part.iv"},
       "deep/out",
       "../../lib/part.iv"},
      {"to standard output", {"liblink/part.iv", "a", "a/liblink/part.iv"}, "", "/a/liblink/part.iv"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    NameInModel name = c.name;
    name.directory = root + "/" + name.directory;
    if (!name.found.empty()) name.found = root + "/" + name.found;
    const std::string output = *c.output ? root + "/" + c.output : std::string();
    const std::string expected = c.written[0] == '/' ? root + c.written : c.written;
    EXPECT_EQ(nameFromOutput(name, output), expected);
  }
}

// The names of a model written back in place stay as written, textures and
// included files alike, whether its parts are named or written into it.
TEST(SaveModel, NamesWrittenInPlaceStayAsWritten) {
  for (const IncludedFilesInOutput included : {IncludedFilesInOutput::Named, IncludedFilesInOutput::Inlined}) {
    TempDir temp;
    const std::string root = realDirectory(temp);
    makeDirectories(root, {"lib", "other", "a/textures"});
    writeFile(root + "/lib/part.iv", IV + "Separator { Texture2 { filename \"wood.png\" } Cube {} }\n");
    writeFile(root + "/lib/wood.png", "image\n");
    writeFile(root + "/other/part-v2.iv", IV + "Cube {}\n");
    writeFile(root + "/a/textures/grain.png", "image\n");
    ASSERT_EQ(symlink("../lib", (root + "/a/liblink").c_str()), 0);
    ASSERT_EQ(symlink("../other/part-v2.iv", (root + "/a/current.iv").c_str()), 0);
    writeFile(root + "/a/model.iv", IV + "Separator { Texture2 { filename \"grain.png\" } "
                                         "File { name \"liblink/part.iv\" } File { name \"current.iv\" } }\n");
    const ModelRead read = readModelAt(root + "/a/model.iv");
    ASSERT_NE(read.root, nullptr) << read.reference << ": " << read.why;
    const ModelSave save = saveModel(read, (root + "/a/model.iv").c_str(), {}, FALSE, included);
    read.root->unref();
    ASSERT_EQ(save.result, ModelSave::Result::Written);
    const std::string written = readFile(root + "/a/model.iv");
    EXPECT_NE(written.find("\"grain.png\""), std::string::npos) << written;
    if (included == IncludedFilesInOutput::Named) {
      EXPECT_NE(written.find("\"liblink/part.iv\""), std::string::npos) << written;
      EXPECT_NE(written.find("\"current.iv\""), std::string::npos) << written;
    } else {
      // The included part's texture is now named from the model's folder,
      // through the folder the part was reached by.
      EXPECT_NE(written.find("\"liblink/wood.png\""), std::string::npos) << written;
    }
  }
}

// A URL kept as written keeps all of it: its scheme and the part after '#'.
// One that no longer leads there from the output's directory is renamed,
// the part after '#' kept.
TEST(SaveModel, UrlKeptInPlaceKeepsItsScheme) {
  TempDir temp;
  const std::string root = realDirectory(temp);
  makeDirectories(root, {"a", "b"});
  writeFile(root + "/a/next.wrl", "#VRML V2.0 utf8\n");
  writeFile(root + "/a/model.wrl",
            "#VRML V2.0 utf8\nAnchor { url \"file:next.wrl#start\" children [ Shape { geometry Box {} } ] }\n");
  for (const char *output : {"a/model.wrl", "b/model.wrl"}) {
    SCOPED_TRACE(output);
    const ModelRead read = readModelAt(root + "/a/model.wrl");
    ASSERT_NE(read.root, nullptr) << read.reference << ": " << read.why;
    const ModelSave save = saveModel(read, (root + "/" + output).c_str(), {}, FALSE, IncludedFilesInOutput::Named);
    read.root->unref();
    ASSERT_EQ(save.result, ModelSave::Result::Written);
    const std::string expected = output[0] == 'a' ? "\"file:next.wrl#start\"" : "\"../a/next.wrl#start\"";
    EXPECT_NE(readFile(root + "/" + output).find(expected), std::string::npos) << readFile(root + "/" + output);
  }
}

// An empty output name leads nowhere; nothing is opened or written.
TEST(SaveModel, EmptyOutputNameIsNotFound) {
  TempDir dir;
  writeFile(dir.file("model.iv"), IV + "Separator { Cube {} }\n");
  const ModelRead read = readModelAt(dir.file("model.iv"));
  ASSERT_NE(read.root, nullptr);
  EXPECT_EQ(saveModel(read, "", {}, FALSE, IncludedFilesInOutput::Named).result, ModelSave::Result::TargetNotFound);
  read.root->unref();
}
