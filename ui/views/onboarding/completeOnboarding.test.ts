import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { CompanyInfo } from '@/data'
import { completeOnboarding, emptyCompanyForm, type CompanyForm, type OnboardingData } from './completeOnboarding'
import { useAuth } from '@/vault/useAuth'

const log = vi.hoisted(() => ({ calls: [] as unknown[][], fail: null as string | null, nextId: 7 }))
vi.mock('@/data', () => {
  const record =
    (name: string, answer?: () => unknown) =>
    async (...args: unknown[]) => {
      log.calls.push([name, ...args])
      if (log.fail === name) throw 'database is locked'
      return answer?.()
    }
  return {
    createUser: record('createUser', () => log.nextId++),
    updateUserName: record('updateUserName'),
    saveCompanyInfo: record('saveCompanyInfo'),
    markOnboardingCompleted: record('markOnboardingCompleted'),
    getUser: vi.fn(),
    listUsers: vi.fn(),
  }
})

const stored: CompanyInfo = {
  id: 3,
  user_id: 4,
  company_name: 'Old GmbH',
  address: 'Ring 2',
  postal_code: '1010',
  city: 'Wien',
  country: 'AT',
  vat_number: null,
  tax_number: null,
  tax_percentage: 0,
  iban: null,
  bic: null,
  logo: 'data:image/png;base64,AAAA',
  created_at: null,
  updated_at: null,
  bank_name: null,
  default_invoice_header: 'Dear {customer_name}',
  default_invoice_footer: 'Thanks',
  default_quote_header: 'Offer',
  default_quote_footer: 'Valid 30 days',
  contact_person: 'Eva',
  uuid: 'u-3',
  is_deleted: 0,
  default_currency: 'CHF',
}

function data(overrides: Partial<OnboardingData> & { form?: Partial<CompanyForm> } = {}): OnboardingData {
  const { form, ...rest } = overrides
  return {
    existingUserId: null,
    storedCompany: null,
    userName: 'Anna',
    company: { ...emptyCompanyForm(), ...form },
    companySkipped: false,
    ...rest,
  }
}

const keptColumns = {
  contact_person: 'Eva',
  logo: 'data:image/png;base64,AAAA',
  default_invoice_header: 'Dear {customer_name}',
  default_invoice_footer: 'Thanks',
  default_quote_header: 'Offer',
  default_quote_footer: 'Valid 30 days',
  default_currency: 'CHF',
}
const noKept = Object.fromEntries(Object.keys(keptColumns).map((k) => [k, undefined]))
const absentForm = {
  company_name: undefined,
  address: undefined,
  postal_code: undefined,
  city: undefined,
  country: undefined,
  vat_number: undefined,
  tax_number: undefined,
  tax_percentage: undefined,
  bank_name: undefined,
  iban: undefined,
  bic: undefined,
}

beforeEach(() => {
  log.calls = []
  log.fail = null
  log.nextId = 7
  localStorage.clear()
  useAuth().currentUser.value = null
})

describe('completeOnboarding', () => {
  it.each([
    {
      case: 'a first run with company details',
      input: data({ userName: '  Anna ', form: { companyName: 'Anna Design', iban: 'AT61 1904', taxPercentage: 20 } }),
      calls: [
        ['createUser', 'Anna'],
        ['saveCompanyInfo', { user_id: 7, ...absentForm, company_name: 'Anna Design', iban: 'AT61 1904', tax_percentage: 20, ...noKept }],
        ['markOnboardingCompleted', 7],
      ],
      user: { id: 7, name: 'Anna' },
    },
    {
      case: 'a skipped company step, even with fields filled',
      input: data({ companySkipped: true, form: { companyName: 'Typed later' } }),
      calls: [['createUser', 'Anna'], ['markOnboardingCompleted', 7]],
      user: { id: 7, name: 'Anna' },
    },
    {
      case: 'an empty company form',
      input: data({ form: { city: '   ' } }),
      calls: [['createUser', 'Anna'], ['markOnboardingCompleted', 7]],
      user: { id: 7, name: 'Anna' },
    },
    {
      case: 'a redo whose form holds only the stored tax percentage 0',
      input: data({ existingUserId: 4, storedCompany: stored, form: { taxPercentage: 0 } }),
      calls: [['updateUserName', 4, 'Anna'], ['markOnboardingCompleted', 4]],
      user: { id: 4, name: 'Anna' },
    },
    {
      case: 'a redo that keeps the columns the form does not show',
      input: data({ existingUserId: 4, storedCompany: stored, userName: 'Anna B', form: { companyName: 'New GmbH', city: 'Graz' } }),
      calls: [
        ['updateUserName', 4, 'Anna B'],
        ['saveCompanyInfo', { user_id: 4, ...absentForm, company_name: 'New GmbH', city: 'Graz', ...keptColumns }],
        ['markOnboardingCompleted', 4],
      ],
      user: { id: 4, name: 'Anna B' },
    },
  ])('$case', async ({ input, calls, user }) => {
    expect(await completeOnboarding(input)).toEqual(user)
    expect(log.calls).toEqual(calls)
    expect(useAuth().currentUser.value).toEqual(user)
    expect(JSON.parse(localStorage.getItem('user')!)).toEqual(user)
    expect(localStorage.getItem('isAuthenticated')).toBe('true')
  })

  it('a retry after a failure renames the user created by the first attempt', async () => {
    const input = data({ form: { companyName: 'Anna Design' } })
    log.fail = 'saveCompanyInfo'
    await expect(completeOnboarding(input)).rejects.toBe('database is locked')
    expect(localStorage.getItem('isAuthenticated')).toBeNull()
    log.fail = null
    await completeOnboarding(input)
    expect(log.calls.map((c) => c[0])).toEqual([
      'createUser',
      'saveCompanyInfo',
      'updateUserName',
      'saveCompanyInfo',
      'markOnboardingCompleted',
    ])
    expect(log.calls[2]).toEqual(['updateUserName', 7, 'Anna'])
  })
})
