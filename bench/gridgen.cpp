// SPDX-License-Identifier: BSD-3-Clause
// Writes a square grid model in ASCII Inventor form: one coordinate and one
// normal per vertex, a quad mesh over them, and gray BaseColor and Material
// nodes, so that both Inventor tools find real work in it. Written with plain
// stdio rather than through the library so that generating a 4-million-vertex
// model takes seconds, and so the benchmark input never depends on the code
// being measured.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void printUsage() { std::printf("USAGE: gridgen side output_file\n"); }

// A gentle wave so that coordinates and normals are not all alike.
float heightAt(int i, int j) { return 0.25f * std::sin(0.05f * i) * std::cos(0.05f * j); }

void writeGrid(FILE *fp, int side) {
  std::fprintf(fp, "#Inventor V2.1 ascii\n\nSeparator {\n");
  std::fprintf(fp, "  BaseColor {\n    rgb 0.5 0.5 0.5\n  }\n");
  std::fprintf(fp,
               "  Material {\n    ambientColor 0.2 0.2 0.2\n    diffuseColor 0.6 0.6 0.6\n"
               "    specularColor 0.9 0.9 0.9\n    emissiveColor 0 0 0\n  }\n");

  std::fprintf(fp, "  Coordinate3 {\n    point [\n");
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) std::fprintf(fp, "      %d %d %.6g,\n", i, j, heightAt(i, j));
  std::fprintf(fp, "    ]\n  }\n");

  std::fprintf(fp, "  Normal {\n    vector [\n");
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      // Normal of the height field z = h(x, y): (-dh/dx, -dh/dy, 1), normalised.
      const float dx = 0.0125f * std::cos(0.05f * i) * std::cos(0.05f * j);
      const float dy = -0.0125f * std::sin(0.05f * i) * std::sin(0.05f * j);
      const float len = std::sqrt(dx * dx + dy * dy + 1.0f);
      std::fprintf(fp, "      %.6g %.6g %.6g,\n", -dx / len, -dy / len, 1.0f / len);
    }
  std::fprintf(fp, "    ]\n  }\n");

  std::fprintf(fp, "  IndexedFaceSet {\n    coordIndex [\n");
  for (int j = 0; j + 1 < side; ++j)
    for (int i = 0; i + 1 < side; ++i) {
      const long a = static_cast<long>(j) * side + i;
      std::fprintf(fp, "      %ld, %ld, %ld, %ld, -1,\n", a, a + 1, a + side + 1, a + side);
    }
  std::fprintf(fp, "    ]\n  }\n}\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    printUsage();
    return 1;
  }
  char *end = nullptr;
  errno = 0;
  const long side = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || errno != 0 || side < 2 || side > 20000) {
    std::printf("gridgen: side must be a whole number from 2 to 20000\n");
    return 1;
  }
  FILE *fp = std::fopen(argv[2], "w");
  if (!fp) {
    std::printf("gridgen: can't create '%s'\n", argv[2]);
    return 2;
  }
  static char buffer[1 << 20];
  std::setvbuf(fp, buffer, _IOFBF, sizeof buffer);
  writeGrid(fp, static_cast<int>(side));
  if (std::fclose(fp) != 0) {
    std::printf("gridgen: can't write '%s'\n", argv[2]);
    return 2;
  }
  return 0;
}
