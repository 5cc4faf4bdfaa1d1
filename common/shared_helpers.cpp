#include "common/shared_helpers.h"

#include <cmath>

namespace {
constexpr double LN_2 = 0.6931471805599453;
}

int FftSizeForSpectrum(int fs) {
  const double exponent = std::trunc(std::log(fs * 3.0 / 71.0 + 1.0) / LN_2) + 1.0;
  return static_cast<int>(std::pow(2.0, exponent));
}

double** AllocateRowMatrix(int rows, int columns) {
  double** matrix = new double*[rows];
  for (int i = 0; i < rows; ++i) matrix[i] = new double[columns];
  return matrix;
}

void FreeRowMatrix(double** matrix, int rows) {
  if (matrix == nullptr) return;
  for (int i = 0; i < rows; ++i) delete[] matrix[i];
  delete[] matrix;
}
