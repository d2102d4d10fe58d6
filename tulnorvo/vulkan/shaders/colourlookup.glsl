// Colour conversion through look-up tables; inputs are clamped to 0 ... 1.
// Grid points and 1.0 give the table's entries exactly: the vertices of the
// containing simplex are combined with barycentric weights.

// One component: a one-row table of 4096 entries, linear between neighbours.
vec4 convertOne(sampler2D lut, float v) {
    float t = clamp(v, 0.0, 1.0) * 4095.0;
    float lower = floor(t);
    float f = t - lower;
    int i = int(lower);
    int j = min(int(ceil(t)), 4095);
    return texelFetch(lut, ivec2(i, 0), 0) * (1.0 - f) + texelFetch(lut, ivec2(j, 0), 0) * f;
}

// Three components: 33 grid points per dimension in a 1089 x 33 image, point
// (i, j, k) at column j * 33 + k, row i, read at normalised coordinates.
vec4 gridPoint3(sampler2D lut, ivec3 p) {
    return textureLod(lut, vec2(float(p.y * 33 + p.z) / 1088.0, float(p.x) / 32.0), 0.0);
}

vec4 convertThree(sampler2D lut, vec3 v) {
    vec3 t = clamp(v, vec3(0.0), vec3(1.0)) * 32.0;
    ivec3 base = min(ivec3(floor(t)), ivec3(31));
    vec3 f = t - vec3(base);
    // The dimensions by falling fraction choose one of the cell's 6 tetrahedra.
    int order[3] = int[3](0, 1, 2);
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 2 - pass; ++i)
            if (f[order[i]] < f[order[i + 1]]) {
                int s = order[i];
                order[i] = order[i + 1];
                order[i + 1] = s;
            }
    ivec3 p = base;
    vec4 r = gridPoint3(lut, p) * (1.0 - f[order[0]]);
    p[order[0]] += 1;
    r += gridPoint3(lut, p) * (f[order[0]] - f[order[1]]);
    p[order[1]] += 1;
    r += gridPoint3(lut, p) * (f[order[1]] - f[order[2]]);
    p[order[2]] += 1;
    r += gridPoint3(lut, p) * f[order[2]];
    return r;
}

// Four components, as ink amounts: 20 grid points per dimension in a 400 x 400
// image, point (i, j, k, l) at column k * 20 + l, row i * 20 + j.
vec4 gridPoint4(sampler2D lut, ivec4 p) {
    return textureLod(lut, vec2(float(p.z * 20 + p.w) / 399.0, float(p.x * 20 + p.y) / 399.0), 0.0);
}

vec4 convertFour(sampler2D lut, vec4 v) {
    vec4 t = clamp(1.0 - v, vec4(0.0), vec4(1.0)) * 19.0;
    ivec4 base = min(ivec4(floor(t)), ivec4(18));
    vec4 f = t - vec4(base);
    // One of the cell's 24 simplices.
    int order[4] = int[4](0, 1, 2, 3);
    for (int pass = 0; pass < 3; ++pass)
        for (int i = 0; i < 3 - pass; ++i)
            if (f[order[i]] < f[order[i + 1]]) {
                int s = order[i];
                order[i] = order[i + 1];
                order[i + 1] = s;
            }
    ivec4 p = base;
    vec4 r = gridPoint4(lut, p) * (1.0 - f[order[0]]);
    for (int i = 0; i < 3; ++i) {
        p[order[i]] += 1;
        r += gridPoint4(lut, p) * (f[order[i]] - f[order[i + 1]]);
    }
    p[order[3]] += 1;
    r += gridPoint4(lut, p) * f[order[3]];
    return r;
}
