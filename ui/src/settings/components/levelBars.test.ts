import { expect, it } from 'vitest';
import { filledSegments } from './levelBars';

it.each([
  [7, 5, 5],
  [-1, 5, 0],
  [2.5, 5, 3],
  [2.4, 5, 2],
  [3, 10, 3],
  [Number.NaN, 5, 0],
])('filledSegments(%d, max %d) = %d', (value, max, expected) => {
  expect(filledSegments(value, max)).toBe(expected);
});
