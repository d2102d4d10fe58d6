// Linear interpolation in a one-row table of `entries` texels (first
// component), fetched by integer coordinate; v is clamped to 0 ... 1, and
// 1.0 reads the last entry alone.
float lookUpTable(sampler2D table, uint entries, float v) {
    int last = int(max(entries, 1u)) - 1;
    float t = clamp(v, 0.0, 1.0) * float(last);
    float lower = floor(t);
    float f = t - lower;
    int i = int(lower);
    int j = min(int(ceil(t)), last);
    return texelFetch(table, ivec2(i, 0), 0).r * (1.0 - f) + texelFetch(table, ivec2(j, 0), 0).r * f;
}
