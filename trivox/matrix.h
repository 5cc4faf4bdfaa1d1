// An owning matrix of doubles, one row per frame, rows stored one after the
// other in a single block (row-major), so a row is a plain array and the whole
// matrix maps onto a numpy array without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trivox {

class Matrix {
 public:
  Matrix() = default;
  // rows x columns zeros. Throws std::bad_alloc when the block cannot be had
  // (the face catches it and returns ErrorCode::kOutOfMemory).
  Matrix(int64_t rows, int64_t columns)
      : values_(static_cast<size_t>(rows * columns)), rows_(rows), columns_(columns) {}

  int64_t rows() const { return rows_; }
  int64_t columns() const { return columns_; }
  bool empty() const { return rows_ == 0; }
  int64_t size() const { return rows_ * columns_; }

  double* row(int64_t i) { return values_.data() + i * columns_; }
  const double* row(int64_t i) const { return values_.data() + i * columns_; }
  double* data() { return values_.data(); }
  const double* data() const { return values_.data(); }

  // Row pointers into this matrix for the stages, which take double**. The
  // pointers stay valid while the matrix is neither resized nor destroyed.
  std::vector<double*> RowPointers() {
    std::vector<double*> p(static_cast<size_t>(rows_));
    for (int64_t i = 0; i < rows_; ++i) p[i] = row(i);
    return p;
  }
  std::vector<const double*> RowPointers() const {
    std::vector<const double*> p(static_cast<size_t>(rows_));
    for (int64_t i = 0; i < rows_; ++i) p[i] = row(i);
    return p;
  }

  bool operator==(const Matrix& other) const = default;

 private:
  std::vector<double> values_;
  int64_t rows_ = 0;
  int64_t columns_ = 0;
};

}  // namespace trivox
