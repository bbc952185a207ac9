// A parameter row that puts itself back: the socket and the coder tests
// both change rows of nqParams for the life of one case.
#pragma once

namespace paramtest {

// Sets a row of nqParams (null unsets it) and puts the old value back.
class ParamRow {
  public:
    ParamRow(int row, const char* value);
    ~ParamRow();
    ParamRow(const ParamRow&) = delete;
    ParamRow& operator=(const ParamRow&) = delete;

  private:
    int row_;
    char* old_;
};

}  // namespace paramtest
