// SPDX-License-Identifier: BSD-3-Clause
// Writes a hierarchical model in ASCII Inventor form: many parts, each a
// small wavy patch (coordinates, normals, a quad mesh) under a transformation
// of its own, and one part in five placed a second time with USE under
// another transformation, as a machine or a building is made of parts. The
// vertex lists hold `vertices` vertices in all. Written with plain stdio, so
// that the benchmark input never depends on the code being measured.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

void printUsage() { std::printf("USAGE: partsgen parts vertices output_file\n"); }

bool readCount(const char *text, long low, long high, long &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// A placement that differs from part to part: moved on a loose grid, turned
// about a tilted axis, scaled a little, non-uniformly.
void writeTransform(FILE *fp, long n) {
  const double x = (n % 40) * 3.0, y = ((n / 40) % 40) * 3.0, z = (n / 1600) * 3.0;
  std::fprintf(fp, "    Transform { translation %g %g %g rotation %g %g 1 %g scaleFactor %g %g 1 }\n", x, y, z,
               std::sin(0.7 * n), std::cos(0.3 * n), 0.01 * (n % 314), 1.0 + 0.001 * (n % 100), 1.0 + 0.002 * (n % 50));
}

void writePatch(FILE *fp, long n, int columns, int rows) {
  std::fprintf(fp, "    DEF Part%ld Separator {\n      Coordinate3 { point [\n", n);
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i)
      std::fprintf(fp, "        %.6g %.6g %.6g,\n", i * 0.1, j * 0.1, 0.05 * std::sin(0.3 * i + n) * std::cos(0.3 * j));
  std::fprintf(fp, "      ] }\n      Normal { vector [\n");
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i) {
      // Normal of the height field z = h(x, y): (-dh/dx, -dh/dy, 1), normalised.
      const double dx = 0.15 * std::cos(0.3 * i + n) * std::cos(0.3 * j);
      const double dy = -0.15 * std::sin(0.3 * i + n) * std::sin(0.3 * j);
      const double len = std::sqrt(dx * dx + dy * dy + 1.0);
      std::fprintf(fp, "        %.6g %.6g %.6g,\n", -dx / len, -dy / len, 1.0 / len);
    }
  std::fprintf(fp, "      ] }\n      IndexedFaceSet { coordIndex [\n");
  for (int j = 0; j + 1 < rows; ++j)
    for (int i = 0; i + 1 < columns; ++i) {
      const long a = static_cast<long>(j) * columns + i;
      std::fprintf(fp, "        %ld, %ld, %ld, %ld, -1,\n", a, a + 1, a + columns + 1, a + columns);
    }
  std::fprintf(fp, "      ] }\n    }\n");
}

void writeModel(FILE *fp, long parts, long vertices) {
  const long perPart = vertices / parts;
  const int columns = static_cast<int>(std::sqrt(static_cast<double>(perPart)));
  const int rows = static_cast<int>(perPart / columns);
  std::fprintf(fp, "#Inventor V2.1 ascii\n\nSeparator {\n");
  std::fprintf(fp, "  Material { diffuseColor 0.6 0.6 0.6 }\n");
  for (long n = 0; n < parts; ++n) {
    std::fprintf(fp, "  Separator {\n");
    writeTransform(fp, n);
    writePatch(fp, n, columns, rows);
    std::fprintf(fp, "  }\n");
  }
  // Every fifth part again, elsewhere.
  for (long n = 0; n < parts; n += 5) {
    std::fprintf(fp, "  Separator {\n");
    writeTransform(fp, parts + n);
    std::fprintf(fp, "    USE Part%ld\n  }\n", n);
  }
  std::fprintf(fp, "}\n");
}

}  // namespace

int main(int argc, char **argv) {
  long parts = 0, vertices = 0;
  if (argc != 4) {
    printUsage();
    return 1;
  }
  if (!readCount(argv[1], 1, 100000, parts) || !readCount(argv[2], 4 * parts, 100000000, vertices)) {
    std::printf("partsgen: parts from 1 to 100000, and at least four vertices per part\n");
    return 1;
  }
  FILE *fp = std::fopen(argv[3], "w");
  if (!fp) {
    std::printf("partsgen: can't create '%s'\n", argv[3]);
    return 2;
  }
  static char buffer[1 << 20];
  std::setvbuf(fp, buffer, _IOFBF, sizeof buffer);
  writeModel(fp, parts, vertices);
  if (std::fclose(fp) != 0) {
    std::printf("partsgen: can't write '%s'\n", argv[3]);
    return 2;
  }
  return 0;
}
