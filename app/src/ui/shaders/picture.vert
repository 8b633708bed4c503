#version 450
// A textured quad from push constants alone: no vertex buffer.
layout(push_constant) uniform Quad {
    vec4 rect;   // x0, y0, x1, y1 in normalised device coordinates
    vec4 uv;     // u0, v0, u1, v1
    vec4 tint;
} quad;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_tint;

const vec2 corners[6] = vec2[](vec2(0, 0), vec2(1, 0), vec2(1, 1), vec2(0, 0), vec2(1, 1), vec2(0, 1));

void main() {
    vec2 c = corners[gl_VertexIndex];
    gl_Position = vec4(mix(quad.rect.xy, quad.rect.zw, c), 0.0, 1.0);
    out_uv = mix(quad.uv.xy, quad.uv.zw, c);
    out_tint = quad.tint;
}
