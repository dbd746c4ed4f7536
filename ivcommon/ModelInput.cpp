// SPDX-License-Identifier: BSD-3-Clause
#include "ModelInput.h"

#include "guardedrun/GuardedRun.h"
#include "progress/Progress.h"
#include "SceneWalk.h"

#include <Inventor/SoDB.h>
#include <Inventor/VRMLnodes/SoVRMLAudioClip.h>
#include <Inventor/VRMLnodes/SoVRMLBackground.h>
#include <Inventor/VRMLnodes/SoVRMLImageTexture.h>
#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/VRMLnodes/SoVRMLMovieTexture.h>
#include <Inventor/fields/SoMFString.h>
#include <Inventor/fields/SoSFString.h>
#include <Inventor/lists/SbStringList.h>
#include <Inventor/misc/SoChildList.h>
#include <Inventor/misc/SoProto.h>
#include <Inventor/nodes/SoBumpMap.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoGroup.h>
#include <Inventor/nodes/SoImage.h>
#include <Inventor/nodes/SoSeparator.h>
#include <Inventor/nodes/SoTexture2.h>
#include <Inventor/nodes/SoTexture3.h>
#include <Inventor/nodes/SoTextureCubeMap.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <map>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <tuple>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace ivcommon {
namespace {

// A file being read for the model, by where it was found and what it is.
struct FileInReading {
  std::string path;
  fs::path directory;  // where the names it holds are looked for first
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;  // whether `device` and `inode` are
};

// The read under way: what has been parsed, the first named file that failed
// it, and the files it has read.
struct Reading {
  unsigned long long parsed = 0;
  std::string reference;
  std::string why;
  bool unsafe = false;
  fs::path currentDirectory;
  std::vector<FileInReading> files;  // being read: the model's own first, the innermost last
  std::vector<FileReference> opened;
  NamesFound found;
  // Each file included is read once: a file met again (the same file, by
  // whatever name, taken the same way) gives the nodes read the first time,
  // shared as DEF and USE share them. Held referenced until the read is over.
  using Identity = std::tuple<dev_t, ino_t, bool>;
  std::map<Identity, SoGroup *> included;
  // How far into the model's own file the read is, shown every so many
  // values: often enough for the line, seldom enough to cost nothing.
  progress::ProgressLine *progress = nullptr;
  int modelFd = -1;
  unsigned long long nextLook = 0;

  void showProgress() {
    nextLook = parsed + 4096;
    if (!progress || !progress->active()) return;
    const off_t position = lseek(modelFd, 0, SEEK_CUR);
    if (position >= 0) progress->advanced(static_cast<unsigned long long>(position));
  }

  void fail(const std::string &name, const std::string &problem, bool harmful) {
    if (!reference.empty()) return;
    reference = name;
    why = problem;
    unsafe = harmful;
  }
};

// The library calls the hooks below with no word of which read they serve;
// this is the one under way, for the time of readModel.
Reading *reading = nullptr;

void fail(const std::string &name, const std::string &problem, bool harmful = false) {
  if (reading) reading->fail(name, problem, harmful);
}

// Standard input and the descriptors come by names under /dev and /proc,
// which hold no parts of any model (but a name under shm/ would be found in
// the world-writable /dev/shm).
bool holdsNoParts(const fs::path &path) {
  const fs::path plain = path.lexically_normal();
  for (const char *system : {"/dev", "/proc"}) {
    const fs::path below = plain.lexically_relative(system);
    if (!below.empty() && *below.begin() != "..") return true;
  }
  return false;
}

// `name` made absolute from the current directory, as it was when the read
// began; "./" in front is dropped.
fs::path absolute(std::string name) {
  while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
  const fs::path current = reading ? reading->currentDirectory : fs::path();
  if (name.empty() || name == ".") return current.empty() ? fs::path(".") : current;
  return current / name;
}

// How the library looks a name up. A model file (File, Inline, EXTERNPROTO)
// is looked for under its whole name in each directory of the search list;
// an image (and a sound or a movie) also by its last component, in each
// directory and in the subdirectories the library tries for images.
enum class Search { Model, Image };

// The directories a relative name is looked for in: those of the files being
// read, innermost (the one naming it) first, then the library's search list
// (which ends with the current directory). Never the current directory
// first, as the library's own search does, and never /dev or /proc, which
// the library lists for a model read from standard input.
std::vector<fs::path> searchDirectories() {
  std::vector<fs::path> directories;
  const auto add = [&](const fs::path &directory) {
    if (holdsNoParts(directory)) return;
    for (const fs::path &known : directories)
      if (known == directory) return;
    directories.push_back(directory);
  };
  if (reading)
    for (auto file = reading->files.rbegin(); file != reading->files.rend(); ++file) add(file->directory);
  const SbStringList &list = SoInput::getDirectories();
  for (int i = 0; i < list.getLength(); ++i) add(absolute(list[i]->getString()));
  return directories;
}

std::vector<std::string> candidates(const std::string &name, Search search) {
  if (name.empty()) return {};
  if (fs::path(name).is_absolute()) return {name};
  std::vector<std::string> found;
  const auto add = [&](const fs::path &path) {
    for (const std::string &known : found)
      if (known == path.native()) return;
    found.push_back(path.native());
  };
  const std::vector<fs::path> directories = searchDirectories();
  for (const fs::path &directory : directories) add(directory / name);
  if (search == Search::Image) {
    const fs::path base = fs::path(name).filename();
    for (const fs::path &directory : directories) {
      add(directory / base);
      for (const char *sub : kImageSubdirectories) add(directory / sub / base);
    }
  }
  return found;
}

// One candidate looked at: missing (the search goes on), found and open for
// reading, or found but not to be read.
struct Looked {
  enum { Missing, Found, Refused } outcome = Missing;
  int fd = -1;
  struct stat file;
  std::string problem;
  bool harmful = false;
};

// Looks at `path` through a descriptor that reads nothing (O_PATH): a pipe
// is neither waited on nor counted as opened by a reader, a device's driver
// is not called. Only a regular file outside the kernel's own file systems
// is then opened for reading, through that descriptor (the link of /proc
// leads to the very file looked at, whatever the name leads to meanwhile),
// and that descriptor is checked again.
Looked look(const std::string &path) {
  Looked looked;
  const int handle = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) {
    // A name that is not there is what a search expects; anything else
    // (no permission on the way, no descriptor left) is a file that
    // cannot be read.
    if (errno != ENOENT && errno != ENOTDIR) {
      looked.outcome = Looked::Refused;
      looked.problem = strerror(errno);
    }
    return looked;
  }
  struct statfs fs;
  if (fstat(handle, &looked.file) != 0 || fstatfs(handle, &fs) != 0) {
    looked.outcome = Looked::Refused;
    looked.problem = strerror(errno);
  } else if (S_ISDIR(looked.file.st_mode)) {
    // The library's search passes directories over as well.
  } else if (!S_ISREG(looked.file.st_mode)) {
    looked.outcome = Looked::Refused;
    looked.problem = "not a regular file";
    looked.harmful = true;
  } else if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) {
    looked.outcome = Looked::Refused;
    looked.problem = "a file of the kernel's, not a model";
    looked.harmful = true;
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(handle);
    int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // Without /proc, by the name once more; the file is then compared.
    if (fd < 0 && errno == ENOENT) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat opened;
    if (fd < 0) {
      looked.outcome = Looked::Refused;
      looked.problem = strerror(errno);
    } else if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != looked.file.st_dev ||
               opened.st_ino != looked.file.st_ino) {
      close(fd);
      looked.outcome = Looked::Refused;
      looked.problem = "it changed while it was looked at";
      looked.harmful = true;
    } else {
      looked.outcome = Looked::Found;
      looked.fd = fd;
    }
  }
  close(handle);
  return looked;
}

// A named file found and open for reading.
struct Located {
  std::string path;
  int fd = -1;
  struct stat file;
};

// The first of `paths` that exists decides: 1 when it is found and open
// (recorded among the files read), 0 when none exists, -1 when it cannot be
// read (the failure recorded).
int firstExisting(const std::vector<std::string> &paths, Located &located) {
  for (const std::string &path : paths) {
    Looked looked = look(path);
    if (looked.outcome == Looked::Missing) continue;
    if (looked.outcome == Looked::Refused) {
      fail(path, looked.problem, looked.harmful);
      return -1;
    }
    located = {path, looked.fd, looked.file};
    if (reading) {
      FileReference read;
      read.path = path;
      read.file = looked.file;
      read.found = true;
      reading->opened.push_back(read);
    }
    return 1;
  }
  return 0;
}

// Looks `name` up as the library would, but in the directory of the file
// naming it first. False, with the failure recorded, when it cannot be read.
bool locate(const std::string &name, Search search, Located &located) {
  const std::vector<std::string> paths = candidates(name, search);
  const int found = firstExisting(paths, located);
  if (found == 0) fail(paths.empty() ? name : paths.front(), "not found");
  return found == 1;
}

// The URLs of a VRML node are alternatives: the first local one that is
// found is read. URLs of other schemes (http:) are not the reader's to
// fetch. Returns the index of the URL read, -1 when there is none to read,
// -2 when the local ones failed (recorded).
int locateAlternative(const std::vector<std::string> &urls, Search search, Located &located) {
  std::string first;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string file, rest;
    if (!localFileOf(urls[i], true, file, rest)) continue;
    const std::vector<std::string> paths = candidates(file, search);
    if (first.empty() && !paths.empty()) first = paths.front();
    const int found = firstExisting(paths, located);
    if (found == 1) return static_cast<int>(i);
    if (found < 0) return -2;
  }
  if (first.empty()) return -1;
  fail(first, "not found");
  return -2;
}

// A file that is being read already, met again below itself, would be read
// without end; refused, naming the files it goes through.
bool includesItself(const Located &located) {
  if (!reading) return false;
  for (size_t k = 0; k < reading->files.size(); ++k) {
    const FileInReading &file = reading->files[k];
    if (!file.known || file.device != located.file.st_dev || file.inode != located.file.st_ino) continue;
    std::string why = "'" + file.path + "' includes itself";
    for (size_t j = k + 1; j < reading->files.size(); ++j)
      why += (j == k + 1 ? " through '" : ", '") + reading->files[j].path + "'";
    fail(located.path, why, true);
    return true;
  }
  return false;
}

// Keeps `located` on the list of files being read while it is read.
class ReadingFile {
public:
  explicit ReadingFile(const Located &located) {
    if (reading)
      reading->files.push_back(
          {located.path, fs::path(located.path).parent_path(), located.file.st_dev, located.file.st_ino, true});
  }
  ~ReadingFile() {
    if (reading) reading->files.pop_back();
  }
  ReadingFile(const ReadingFile &) = delete;
  ReadingFile &operator=(const ReadingFile &) = delete;
};

// What the read found for the `index`th name of `field`, for the names to be
// written anew from wherever the model goes.
void found(const SoField *field, int index, const Located &located) {
  if (!reading) return;
  FileReference &reference = reading->found[{field, index}];
  reference.path = located.path;
  reference.file = located.file;
  reference.found = true;
}

// The nodes a file holds, in their order, held by a group of this file's.
// Null when the file cannot be read (the failure recorded): a file is judged
// by what it holds, so one that is empty, damaged or no model at all fails
// the read, naming it, where the library would leave the part out (or keep
// what came before the damage) and carry on.
SoGroup *readNodes(ModelInput &input, const Located &located) {
  SoGroup *nodes = new SoGroup;
  nodes->ref();
  bool read = input.isValidFile();
  for (SoNode *node = nullptr; read;) {
    read = SoDB::read(&input, node);
    if (!node) break;
    nodes->addChild(node);
  }
  if (!read) {
    nodes->unref();
    fail(located.path, "it is not a model that can be read");
    return nullptr;
  }
  nodes->unrefNoDelete();
  return nodes;
}

// How a file the model names is taken: as the nodes it holds (a `File`), or
// as one scene (an Inline, an EXTERNPROTO's file), as SoDB::readAll takes it.
enum class Taken { Nodes, Scene };

// Reads a whole file the model names, found and checked, or gives what the
// read of that same file gave before; null when it cannot be read, the
// failure recorded. The descriptor is closed either way.
SoGroup *readNamedModel(const Located &located, Taken taken) {
  if (includesItself(located)) {
    close(located.fd);
    return nullptr;
  }
  const Reading::Identity identity{located.file.st_dev, located.file.st_ino, taken == Taken::Scene};
  if (reading) {
    const auto known = reading->included.find(identity);
    if (known != reading->included.end()) {
      close(located.fd);
      return known->second;
    }
  }
  FILE *stream = fdopen(located.fd, "rb");
  if (!stream) {
    fail(located.path, strerror(errno));
    close(located.fd);
    return nullptr;
  }
  ModelInput input;
  input.handOver(stream, located.path);
  if (!input.pushFile(located.path.c_str())) return nullptr;
  ReadingFile file(located);
  SoGroup *root = nullptr;
  if (taken == Taken::Nodes) {
    root = readNodes(input, located);
  } else {
    root = SoDB::readAll(&input);
    if (!root) fail(located.path, "it is not a model that can be read");
  }
  if (!root) return nullptr;
  root->ref();
  if (reading)
    reading->included[identity] = root;
  else
    root->unrefNoDelete();
  return root;
}

// A `File` node, whose part is read through a ModelInput of its own from the
// descriptor checked. (The library would push the name onto the input that
// reads the including file and open it by name, and it would leave out a
// part it cannot read with no more than a message.)
class CheckedFile : public SoFile {
public:
  static void *create() { return new CheckedFile; }

protected:
  SbBool readNamedFile(SoInput *in) override {
    const std::string name = this->name.getValue().getString();
    if (name.empty() || name == "<Undefined file>") return SoFile::readNamedFile(in);
    SoChildList *children = getChildren();
    children->truncate(0);
    Located located;
    // The reading goes on without the part; the read has failed, naming it.
    if (!locate(name, Search::Model, located)) return TRUE;
    SoGroup *part = readNamedModel(located, Taken::Nodes);
    if (!part) return TRUE;
    found(&this->name, 0, located);
    for (int i = 0; i < part->getNumChildren(); ++i) children->append(part->getChild(i));
    return TRUE;
  }
};

std::vector<std::string> namesIn(const SoField *field) {
  std::vector<std::string> names;
  if (field->isOfType(SoSFString::getClassTypeId())) {
    names.push_back(static_cast<const SoSFString *>(field)->getValue().getString());
  } else if (field->isOfType(SoMFString::getClassTypeId())) {
    const SoMFString *many = static_cast<const SoMFString *>(field);
    for (int i = 0; i < many->getNum(); ++i) names.push_back((*many)[i].getString());
  }
  return names;
}

// Each name of `field` found and checked; nothing is loaded, the tools
// write the names back and draw nothing.
void checkNames(const SoField *field, bool urls) {
  const std::vector<std::string> names = namesIn(field);
  Located located;
  if (urls) {
    const int index = locateAlternative(names, Search::Image, located);
    if (index < 0) return;
    close(located.fd);
    found(field, index, located);
    return;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) continue;
    if (!locate(names[i], Search::Image, located)) return;
    close(located.fd);
    found(field, static_cast<int>(i), located);
  }
}

// A node that names images, sounds or movies, read as the library reads it
// but without its loading: the library would look each name up in the
// current directory first and open every candidate by name, a pipe or a
// device included, while the node's fields are still being read. The names
// are read with their notification off, so that nothing the library hangs
// on them loads the files, and checked here instead.
template <class Base>
class NamesChecked : public Base {
public:
  static void *create() { return new NamesChecked; }

protected:
  SbBool readInstance(SoInput *in, unsigned short flags) override {
    std::vector<std::pair<SoField *, bool>> names;
    for (const NamingFields &entry : namingFields()) {
      if (!entry.read || !this->isOfType(entry.type)) continue;
      for (const char *name : entry.fields)
        if (SoField *field = this->getField(name)) names.emplace_back(field, entry.urls);
    }
    std::vector<SbBool> notifying;
    for (const auto &name : names) notifying.push_back(name.first->enableNotify(FALSE));
    // The node's own readInstance is the one that loads; fields are read as
    // for any node.
    const SbBool read = this->SoNode::readInstance(in, flags);
    for (size_t i = 0; i < names.size(); ++i) names[i].first->enableNotify(notifying[i]);
    if (read)
      for (const auto &name : names) checkNames(name.first, name.second);
    return read;
  }
};

// An `Inline` is read at once, from the first of its URLs that is found,
// through the same checks.
void fetchInline(const SbString &, void *, SoVRMLInline *node) {
  const std::vector<std::string> urls = namesIn(&node->url);
  Located located;
  const int index = locateAlternative(urls, Search::Model, located);
  if (index < 0) return;
  SoGroup *root = readNamedModel(located, Taken::Scene);
  if (!root) return;
  found(&node->url, index, located);
  node->setFullURLName(located.path.c_str());
  node->setChildData(root);
}

// An `EXTERNPROTO` is looked for in the first of its URLs that is found; the
// name after '#' picks the prototype, else the file's first one counts.
SoProto *fetchPrototype(SoInput *, const SbString *urls, const int count, void *) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(urls[i].getString());
  Located located;
  const int index = locateAlternative(names, Search::Model, located);
  if (index == -1) fail(names.empty() ? std::string("EXTERNPROTO") : names.front(), "no local file");
  if (index < 0) return nullptr;
  std::string file, inside;
  localFileOf(names[index], true, file, inside);
  if (!inside.empty()) inside.erase(0, 1);  // the '#'
  SoGroup *root = readNamedModel(located, Taken::Scene);
  if (!root) return nullptr;
  // The prototypes belong to the model from now on, as long as it lives.
  root->ref();
  for (int k = 0; k < root->getNumChildren(); ++k) {
    SoNode *child = root->getChild(k);
    if (!child->isOfType(SoProto::getClassTypeId())) continue;
    SoProto *prototype = static_cast<SoProto *>(child);
    if (inside.empty() || prototype->getProtoName() == SbName(inside.c_str())) return prototype;
  }
  fail(located.path, "it holds no such prototype");
  return nullptr;
}

// The node types and callbacks above put in the library's place while a
// model is read, and the library's own put back afterwards.
class CheckedReading {
public:
  CheckedReading() {
    replace(SoFile::getClassTypeId(), CheckedFile::create);
    replace(SoTexture2::getClassTypeId(), NamesChecked<SoTexture2>::create);
    replace(SoImage::getClassTypeId(), NamesChecked<SoImage>::create);
    replace(SoBumpMap::getClassTypeId(), NamesChecked<SoBumpMap>::create);
    replace(SoTexture3::getClassTypeId(), NamesChecked<SoTexture3>::create);
    replace(SoTextureCubeMap::getClassTypeId(), NamesChecked<SoTextureCubeMap>::create);
    replace(SoVRMLImageTexture::getClassTypeId(), NamesChecked<SoVRMLImageTexture>::create);
    replace(SoVRMLMovieTexture::getClassTypeId(), NamesChecked<SoVRMLMovieTexture>::create);
    replace(SoVRMLAudioClip::getClassTypeId(), NamesChecked<SoVRMLAudioClip>::create);
    replace(SoVRMLBackground::getClassTypeId(), NamesChecked<SoVRMLBackground>::create);
    // An Inline read "as a File" would be pushed onto the input by name.
    inlineAsFile_ = SoVRMLInline::getReadAsSoFile();
    SoVRMLInline::setReadAsSoFile(FALSE);
    SoVRMLInline::setFetchURLCallBack(fetchInline, nullptr);
    SoProto::setFetchExternProtoCallback(fetchPrototype, nullptr);
  }
  ~CheckedReading() {
    SoVRMLInline::setReadAsSoFile(inlineAsFile_);
    SoVRMLInline::setFetchURLCallBack(nullptr, nullptr);
    SoProto::setFetchExternProtoCallback(nullptr, nullptr);
    for (const auto &original : originals_) SoType::overrideType(original.first, original.second);
  }
  CheckedReading(const CheckedReading &) = delete;
  CheckedReading &operator=(const CheckedReading &) = delete;

private:
  void replace(SoType type, SoType::instantiationMethod method) {
    originals_.emplace_back(type, type.getInstantiationMethod());
    SoType::overrideType(type, method);
  }
  std::vector<std::pair<SoType, SoType::instantiationMethod>> originals_;
  SbBool inlineAsFile_ = TRUE;
};

// The descriptor through which the library reads `file`: for a compressed
// model the library opens the file itself and tells no stream, but its
// descriptor still moves on as the compressed bytes are read. -1 when none is
// found.
int descriptorReading(const FileInReading &file) {
  DIR *fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (const dirent *entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    struct stat st;
    if (fd == dirfd(fds) || fstat(fd, &st) != 0) continue;
    if (st.st_dev == file.device && st.st_ino == file.inode && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

fs::path currentDirectory() {
  std::error_code error;
  fs::path current = fs::current_path(error);
  return error ? fs::path() : current;
}

}  // namespace

ModelInput::ModelInput() = default;

ModelInput::~ModelInput() {
  // The library's reader of a compressed file closes the descriptor itself,
  // when the input's files are closed; the stream goes after that.
  closeFile();
  if (reading_) fclose(reading_);
  if (handed_) fclose(handed_);
}

void ModelInput::handOver(FILE *file, const std::string &path) {
  if (handed_) fclose(handed_);
  handed_ = file;
  name_ = path;
}

SbBool ModelInput::pushFile(const char *fileName) {
  if (!handed_) {
    // Whatever asks to push a name (a File, an Inline read the old way)
    // would have the library open it unchecked.
    fail(fileName ? fileName : "", "it is read only through the checks of its own input");
    return FALSE;
  }
  setFilePointer(handed_);
  if (reading_) fclose(reading_);
  reading_ = handed_;
  handed_ = nullptr;
  return TRUE;
}

const char *ModelInput::getCurFileName() const { return reading_ ? name_.c_str() : SoInput::getCurFileName(); }

SbBool ModelInput::counted(SbBool ok, unsigned long long values) {
  if (ok && reading) {
    reading->parsed += values;
    guardedrun::guardedReadAdvanced(reading->parsed);
    if (reading->parsed >= reading->nextLook) reading->showProgress();
  }
  return ok;
}

SbBool ModelInput::read(SbString &s) { return counted(SoInput::read(s)); }
SbBool ModelInput::read(SbName &n, SbBool validIdent) { return counted(SoInput::read(n, validIdent)); }
SbBool ModelInput::read(int &i) { return counted(SoInput::read(i)); }
SbBool ModelInput::read(unsigned int &i) { return counted(SoInput::read(i)); }
SbBool ModelInput::read(short &s) { return counted(SoInput::read(s)); }
SbBool ModelInput::read(unsigned short &s) { return counted(SoInput::read(s)); }
SbBool ModelInput::read(float &f) { return counted(SoInput::read(f)); }
SbBool ModelInput::read(double &d) { return counted(SoInput::read(d)); }
SbBool ModelInput::readBinaryArray(unsigned char *c, int length) {
  return counted(SoInput::readBinaryArray(c, length), length > 0 ? length : 0);
}
SbBool ModelInput::readBinaryArray(int32_t *l, int length) {
  return counted(SoInput::readBinaryArray(l, length), length > 0 ? length : 0);
}
SbBool ModelInput::readBinaryArray(float *f, int length) {
  return counted(SoInput::readBinaryArray(f, length), length > 0 ? length : 0);
}
SbBool ModelInput::readBinaryArray(double *d, int length) {
  return counted(SoInput::readBinaryArray(d, length), length > 0 ? length : 0);
}

std::string modelDirectory(const std::string &modelName, const std::string &currentDirectory) {
  const fs::path current(currentDirectory);
  if (modelName.empty() || holdsNoParts(current / modelName)) return current.native();
  return (current / modelName).parent_path().native();
}

ModelRead readModel(ModelInput &input) {
  Reading here;
  Reading *outer = reading;
  reading = &here;
  here.currentDirectory = currentDirectory();

  // The model's own file heads the files being read: one that includes it
  // includes itself.
  FileInReading own;
  const char *name = input.getCurFileName();
  own.path = absolute(name ? name : "").native();
  own.directory = modelDirectory(name ? name : "", here.currentDirectory.native());
  struct stat st;
  FILE *file = input.getCurFile();
  if ((file && fstat(fileno(file), &st) == 0) || (!file && name && stat(name, &st) == 0)) {
    own.device = st.st_dev;
    own.inode = st.st_ino;
    own.known = true;
  }
  here.files.push_back(own);

  // The size is known for a regular file only; a compressed one is shown by
  // the part of it read so far.
  progress::ProgressLine progress =
      progress::terminalProgress("Reading", own.known && S_ISREG(st.st_mode) ? st.st_size : 0);
  // Where no line is ever drawn (no terminal), the descriptor is not looked
  // for: a compressed model's would take a walk through /proc on every read.
  if (progress.active()) {
    here.modelFd = file ? fileno(file) : own.known ? descriptorReading(own) : -1;
    if (here.modelFd >= 0) here.progress = &progress;
  }

  ModelRead result;
  {
    CheckedReading checked;
    result.root = SoDB::readAll(&input);
  }
  progress.finished();
  if (result.root) result.root->ref();
  // The parts read are held by the nodes that include them from now on.
  for (const auto &part : here.included) part.second->unref();
  if (result.root && here.reference.empty()) {
    result.refused = graphProblem(result.root);
    if (!result.refused.empty()) result.unsafe = true;
  }

  reading = outer;
  result.directory = own.directory.native();
  result.filesRead = here.opened;
  result.found = std::move(here.found);
  if (!here.reference.empty()) {
    result.reference = here.reference;
    result.why = here.why;
    result.unsafe = here.unsafe;
  }
  if (result.root && !(result.reference.empty() && result.refused.empty())) {
    // A graph that contains itself is never freed; the process ends soon.
    result.root->unref();
    result.root = nullptr;
  }
  return result;
}

}  // namespace ivcommon
