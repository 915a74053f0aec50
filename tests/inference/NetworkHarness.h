#pragma once

#include "inference/OrtApi.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brevonix::test
{
    struct Tensor
    {
        std::vector<int64_t> shape;
        std::vector<float> data;
    };

    using TensorMap = std::map<std::string, Tensor>;

    /** A session with the production options (1 intra-op thread, all graph
        optimisations). */
    Ort::Session openSession (const Ort::Env& env, const std::string& path);

    /** Runs a session on the named inputs it declares and returns every
        output it declares, copied out. */
    TensorMap runSession (Ort::Session& session, TensorMap& inputs);

    /** Frame `frame` of a tensor whose time axis is `timeAxis`. */
    std::vector<float> frameOf (const Tensor& tensor, int timeAxis, int frame);

    float maxAbsDifference (const std::vector<float>& a, const std::vector<float>& b);
}
