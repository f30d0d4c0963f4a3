// The engine's thread rules for programs that name a count: kept apart from the operations, so that a program
// linking the wrapper against a stand-in of the libraries needs them only when it asks for them.
#include "FaceAnalyzer.h"

int32_t TFaceAnalyzer::DefaultThreads()
{
    return FaceEngine_DefaultThreads();
}

int32_t TFaceAnalyzer::ReadThreads(const std::string &AText)
{
    return FaceEngine_ReadThreads(AText.c_str());
}
