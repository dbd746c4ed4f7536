#include <Inventor/SoDB.h>
int main() { SoDB::init(); return 0; }
