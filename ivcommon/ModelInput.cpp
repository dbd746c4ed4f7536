// SPDX-License-Identifier: BSD-3-Clause
#include "ModelInput.h"

#include "GuardedRun.h"
#include "SceneWalk.h"

#include <Inventor/SoDB.h>
#include <Inventor/lists/SbStringList.h>
#include <Inventor/VRMLnodes/SoVRMLInline.h>
#include <Inventor/misc/SoProto.h>
#include <Inventor/nodes/SoFile.h>
#include <Inventor/nodes/SoSeparator.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

// The read under way: what has been parsed, the first named file that failed
// it, and the external prototype files read for it.
struct Reading {
  unsigned long long parsed = 0;
  std::string reference;
  std::string why;
  std::vector<const SoInput *> inputs;  // the innermost reads last
  std::vector<FileReference> opened;

  void fail(const std::string &name, const std::string &problem) {
    if (!reference.empty()) return;
    reference = name;
    why = problem;
  }
};

Reading *reading = nullptr;

void fail(const std::string &name, const std::string &problem) {
  if (reading) reading->fail(name, problem);
}

// Empty when `path` is a regular file that may be read as part of a model,
// else what is wrong with it; `st` receives what it is. Opened without
// blocking, so that a pipe nobody writes does not hang the check itself.
std::string problemWith(int fd, struct stat &st) {
  struct statfs fs;
  if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0) return strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) return "a file of the kernel's, not a model";
  return {};
}

std::string problemWith(const std::string &path, struct stat &st) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  const std::string problem = problemWith(fd, st);
  close(fd);
  return problem;
}

// Where `name`, as written in the file `in` is reading, leads: an absolute
// name as it is, a relative one from the directory of that file.
std::string resolved(const SoInput *in, const std::string &name) {
  if (name.empty() || name[0] == '/') return name;
  const char *current = in ? in->getCurFileName() : nullptr;
  const std::string file = current ? current : "";
  const std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return name;
  return file.substr(0, slash + 1) + name;
}

// A URL names a local file when it has no scheme, or the file scheme; the
// part after '#' names something inside the file.
bool localFile(const std::string &url, std::string &file, std::string &inside) {
  std::string rest = url;
  if (rest.compare(0, 7, "file://") == 0) rest = rest.substr(7);
  else if (rest.find("://") != std::string::npos) return false;
  const std::string::size_type hash = rest.find('#');
  file = rest.substr(0, hash);
  inside = hash == std::string::npos ? "" : rest.substr(hash + 1);
  return !file.empty();
}

// Reads a whole file the model names, checked like every other; null when it
// cannot be read, the failure recorded.
SoSeparator *readNamedFile(const std::string &path) {
  struct stat st;
  const std::string problem = problemWith(path, st);
  if (!problem.empty()) {
    fail(path, problem);
    return nullptr;
  }
  ModelInput input;
  if (!input.openFile(path.c_str())) {
    fail(path, "it could not be opened");
    return nullptr;
  }
  if (reading) reading->inputs.push_back(&input);
  SoSeparator *root = SoDB::readAll(&input);
  if (reading) reading->inputs.pop_back();
  input.closeFile();
  if (!root) fail(path, "it is not a model that can be read");
  return root;
}

// An `Inline` is read at once, from the directory of the file that holds it,
// as the library itself would, but through the same checks.
void fetchInline(const SbString &url, void *, SoVRMLInline *node) {
  std::string file, inside;
  const std::string name = url.getString();
  if (!localFile(name, file, inside)) {
    fail(name, "not a local file");
    return;
  }
  const SoInput *in = reading && !reading->inputs.empty() ? reading->inputs.back() : nullptr;
  SoSeparator *root = readNamedFile(resolved(in, file));
  if (root) node->setChildData(root);
}

// An `EXTERNPROTO` is looked for in the first of its URLs that reads; the
// name after '#' picks the prototype, else the file's first one counts.
SoProto *fetchPrototype(SoInput *in, const SbString *urls, const int count, void *) {
  if (count <= 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    std::string file, inside;
    const std::string name = urls[i].getString();
    if (!localFile(name, file, inside)) continue;
    SoSeparator *root = readNamedFile(resolved(in, file));
    if (!root) return nullptr;
    // The prototypes belong to the model from now on, as long as it lives.
    root->ref();
    for (int k = 0; k < root->getNumChildren(); ++k) {
      SoNode *child = root->getChild(k);
      if (!child->isOfType(SoProto::getClassTypeId())) continue;
      SoProto *prototype = static_cast<SoProto *>(child);
      if (inside.empty() || prototype->getProtoName() == SbName(inside.c_str())) return prototype;
    }
    fail(name, "it holds no such prototype");
    return nullptr;
  }
  fail(urls[0].getString(), "no local file");
  return nullptr;
}

// The `File` nodes the library could not find leave no trace but an empty
// full name; their parts would be lost without a word.
void checkIncludedFilesFound(SoNode *root) {
  walkScene(root, [](SoNode *node) {
    if (node->isOfType(SoFile::getClassTypeId())) {
      const SoFile *file = static_cast<SoFile *>(node);
      const std::string name = file->name.getValue().getString();
      if (!name.empty() && file->getFullName().getLength() == 0) fail(name, "not found");
    }
    return true;
  });
}

}  // namespace

// Every file the library opens by name while a model is read (the model,
// included files, textures, and the candidates it tries in its search
// directories) passes through here. The library opens with a blocking open
// and reads to the end, so a pipe nobody writes would hang the read and a
// device would feed it for ever; the name is therefore opened without
// blocking first, and only a regular file outside the kernel's file systems
// is handed on, as that very descriptor. Outside a read, and for writing,
// this is plain fopen.
extern "C" FILE *fopen(const char *name, const char *mode) {
  using Open = FILE *(*)(const char *, const char *);
  static const Open plainOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "fopen"));
  if (!reading || !name || !mode || mode[0] != 'r' || strchr(mode, '+')) return plainOpen(name, mode);
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A name that is not there is what a search expects; anything else
    // (no permission, no descriptor left) is a file that cannot be read.
    if (errno != ENOENT && errno != ENOTDIR) {
      const int error = errno;
      fail(name, strerror(error));
      errno = error;
    }
    return nullptr;
  }
  struct stat st;
  const std::string problem = problemWith(fd, st);
  if (!problem.empty()) {
    close(fd);
    fail(name, problem);
    errno = EACCES;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE *file = fdopen(fd, mode);
  if (!file) {
    close(fd);
    return nullptr;
  }
  FileReference read;
  read.path = name;
  read.file = st;
  read.found = true;
  reading->opened.push_back(read);
  return file;
}

extern "C" FILE *fopen64(const char *name, const char *mode) { return fopen(name, mode); }

ModelInput::ModelInput() = default;
ModelInput::~ModelInput() = default;

SbBool ModelInput::pushFile(const char *fileName) {
  // Looked for as the library looks (from the directory of the file being
  // read, then the search directories), each candidate opened through the
  // checks above.
  const SbString found = searchForFile(SbString(fileName), getDirectories(), SbStringList());
  if (found.getLength() == 0) {
    fail(fileName, "not found");
    return FALSE;
  }
  if (!SoInput::pushFile(found.getString())) {
    fail(found.getString(), "it could not be opened");
    return FALSE;
  }
  return TRUE;
}

SbBool ModelInput::counted(SbBool ok, unsigned long long values) {
  if (ok && reading) {
    reading->parsed += values;
    guardedReadAdvanced(reading->parsed);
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

ModelRead readModel(ModelInput &input) {
  Reading here;
  Reading *outer = reading;
  reading = &here;
  here.inputs.push_back(&input);
  SoVRMLInline::setFetchURLCallBack(fetchInline, nullptr);
  SoProto::setFetchExternProtoCallback(fetchPrototype, nullptr);

  ModelRead result;
  result.root = SoDB::readAll(&input);
  if (result.root) {
    result.root->ref();
    checkIncludedFilesFound(result.root);
  }

  SoVRMLInline::setFetchURLCallBack(nullptr, nullptr);
  SoProto::setFetchExternProtoCallback(nullptr, nullptr);
  reading = outer;
  result.filesRead = here.opened;
  if (!here.reference.empty()) {
    if (result.root) result.root->unref();
    result.root = nullptr;
    result.reference = here.reference;
    result.why = here.why;
  }
  return result;
}
